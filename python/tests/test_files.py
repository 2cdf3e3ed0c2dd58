"""encrypt_file and decrypt_file: exact bytes, qvx's files both ways,
atomic output."""
import os
import subprocess
import sys

import pytest

import quorvantix as q
from conftest import ACCESS_KEY_ID, SECRET
from oracle import chunked_payload, ctr

CHUNK = 65536


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers(folder):
    return [n for n in os.listdir(folder) if ".qvx-" in n]


@pytest.mark.parametrize("size", [1, CHUNK - 16 - 4096 - 1, CHUNK - 16 - 4096, CHUNK, 5 * CHUNK + 3])
def test_chunked_files_have_the_layout_and_round_trip(tmp_path, kms, size):
    plain = os.urandom(size)
    src = write(tmp_path / "in", plain)
    q.encrypt_file(src, tmp_path / "enc", kms, chunk_size=CHUNK, workers=3, extra="note")
    stored = read(tmp_path / "enc")
    header = q.CtrMacHeader(stored[:4096], 4096, len(stored), kms)
    assert (header.mode, header.cipher_chunk_size, header.extra) == ("CTR-GMAC-256", CHUNK, "note")
    assert stored[4096:] == chunked_payload(header.key, header.iv, 4096, CHUNK, plain)
    q.decrypt_file(tmp_path / "enc", tmp_path / "out", kms, workers=4)
    assert read(tmp_path / "out") == plain
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("size,bits", [(0, 256), (1, 128), (3 << 20, 256)])
def test_ctr_files_have_the_layout_and_round_trip(tmp_path, kms, size, bits):
    plain = os.urandom(size)
    src = write(tmp_path / "in", plain)
    # An empty file is stored as plain CTR whatever the format asked for.
    q.encrypt_file(src, tmp_path / "enc", kms, format="ctr" if size else "chunked", bits=bits, workers=5)
    stored = read(tmp_path / "enc")
    header = q.CtrHeader(stored[:262144], kms)
    assert header.mode == "CTR-%d" % bits and len(stored) == 262144 + size
    assert stored[262144:] == ctr(header.key, header.iv, 0, plain)
    q.decrypt_file(tmp_path / "enc", tmp_path / "out", kms, workers=5)
    assert read(tmp_path / "out") == plain


@pytest.mark.parametrize("fmt", ["chunked", "ctr"])
def test_files_interoperate_with_qvx(tmp_path, kms, qvx, fmt):
    plain = os.urandom(3 * CHUNK + 77)
    src = write(tmp_path / "in", plain)
    qvx("encrypt", "--format", fmt, "--chunk-size", str(CHUNK), "-j", "3", src, str(tmp_path / "by-qvx"))
    q.decrypt_file(tmp_path / "by-qvx", tmp_path / "from-qvx", kms)
    assert read(tmp_path / "from-qvx") == plain
    q.encrypt_file(src, tmp_path / "by-python", kms, format=fmt, chunk_size=CHUNK)
    qvx("decrypt", str(tmp_path / "by-python"), str(tmp_path / "from-python"))
    assert read(tmp_path / "from-python") == plain
    if fmt == "chunked":
        qvx("verify", str(tmp_path / "by-python"))


def test_failures_leave_nothing_and_keep_an_existing_output(tmp_path, kms, server):
    plain = os.urandom(4 * CHUNK)
    src = write(tmp_path / "in", plain)
    q.encrypt_file(src, tmp_path / "enc", kms, chunk_size=CHUNK)
    stored = bytearray(read(tmp_path / "enc"))
    stored[3 * CHUNK + 5] ^= 0x40
    write(tmp_path / "bad", stored)
    write(tmp_path / "out", b"keep me")
    with pytest.raises(q.TamperedChunkError) as caught:
        q.decrypt_file(tmp_path / "bad", tmp_path / "out", kms, overwrite=True)
    assert caught.value.chunk == 3
    with pytest.raises(q.KmsError):
        q.encrypt_file(src, tmp_path / "out", server.client(secret="wrong"), overwrite=True)
    with pytest.raises(FileExistsError):
        q.encrypt_file(src, tmp_path / "out", kms)
    with pytest.raises(ValueError, match="is the input"):
        q.encrypt_file(src, src, kms, overwrite=True)
    assert read(tmp_path / "out") == b"keep me" and read(src) == plain
    assert leftovers(tmp_path) == []
    q.encrypt_file(src, tmp_path / "out", kms, chunk_size=CHUNK, overwrite=True)
    assert os.stat(tmp_path / "out").st_size == len(stored)


LIMITED_ENCRYPT = """
import resource, sys
import quorvantix as q
from quorvantix import _core

src, dst, host, ca, key_id, secret = sys.argv[1:]
kms = q.KmsClient("region", key_id, secret, "ring", "key", host=host, ca_file=ca)
chunks = _core._encrypt_chunks


def with_few_threads(*args):
    # Room for only a few thread stacks, as a thread or memory limit leaves.
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (24 << 20), resource.RLIM_INFINITY))
    return chunks(*args)


_core._encrypt_chunks = with_few_threads
q.encrypt_file(src, dst, kms, workers=64, chunk_size=4608)
"""


def test_workers_that_get_no_thread_run_on_the_calling_one(tmp_path, kms, server):
    plain = os.urandom(64 * 4592 + 100)
    src = write(tmp_path / "plain", plain)
    done = subprocess.run([sys.executable, "-c", LIMITED_ENCRYPT, src, str(tmp_path / "enc"), server.host, server.ca,
                           ACCESS_KEY_ID, SECRET], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    q.decrypt_file(tmp_path / "enc", tmp_path / "out", kms)
    assert read(tmp_path / "out") == plain
