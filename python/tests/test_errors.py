"""Every failure arrives as quorvantix.Error or the subclass that names it."""
import os
import re
import socket
import subprocess
import sys

import pytest

import quorvantix as q
from conftest import DevServer

CHUNK = 65536


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % s.getsockname()[1]


@pytest.fixture(scope="module")
def encrypted(tmp_path_factory, kms):
    folder = tmp_path_factory.mktemp("errors")
    (folder / "plain").write_bytes(os.urandom(3 * CHUNK))
    q.encrypt_file(folder / "plain", folder / "enc", kms, chunk_size=CHUNK)
    return folder


def test_kms_refusals_and_silences_have_their_classes(server, kms):
    cases = [
        (server.client(secret="wrong"), q.KmsRefusedError, "refused", "InvalidSignatureException"),
        (server.client(key_name="no-such-key"), q.KmsRefusedError, "refused", ""),
        (server.client(host=closed_port()), q.KmsUnreachableError, "unreachable", ""),
        (q.KmsClient("region", "AKIDPY", "x", "ring", "key", host=server.host), q.KmsUnreachableError, "tls", ""),
    ]
    for client, error, kind, code in cases:
        with pytest.raises(error) as caught:
            client.encrypt(bytes(32))
        assert caught.value.kind == kind and isinstance(caught.value, q.KmsError) and isinstance(caught.value, q.Error)
        assert caught.value.service_code.startswith(code)
        assert str(caught.value).startswith("KmsClient::encrypt: ")
    with pytest.raises(q.KmsRefusedError):
        kms.decrypt("not a blob this KMS wrapped")


def test_an_answer_that_is_no_kms_document_is_a_plain_kms_error(tmp_path):
    server = DevServer(str(tmp_path), "--fault", "html")
    try:
        with pytest.raises(q.KmsError) as caught:
            server.client().encrypt(bytes(32))
    finally:
        server.stop()
    assert type(caught.value) is q.KmsError and caught.value.kind == "bad-answer"


def test_the_library_warnings_go_to_standard_error(tmp_path, kms, encrypted):
    stored = bytearray((encrypted / "enc").read_bytes())
    stored[5000] ^= 1
    (tmp_path / "bad").write_bytes(stored)
    script = ("import quorvantix as q, sys\n"
              "kms = q.KmsClient('region', 'AKIDPY', 'python-test-secret', 'ring', 'key', host=sys.argv[2],"
              " ca_file=sys.argv[3])\n"
              "try:\n    q.open(sys.argv[1], kms).read(10)\nexcept q.TamperedChunkError:\n    print('raised')\n")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "bad"), kms.host, kms.ca_file],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout == "raised\n"
    assert "mac tag is invalid" in done.stderr


def test_files_report_the_kms_cause(tmp_path, server, encrypted):
    refused = server.client(secret="wrong")
    with pytest.raises(q.KmsRefusedError):
        q.encrypt_file(encrypted / "plain", tmp_path / "x", refused)
    with pytest.raises(q.KmsRefusedError):
        q.decrypt_file(encrypted / "enc", tmp_path / "x", refused)
    with pytest.raises(q.KmsUnreachableError):
        q.open(encrypted / "enc", server.client(host=closed_port()))
    assert os.listdir(tmp_path) == []


def test_header_failures_are_header_errors(tmp_path, kms, encrypted):
    stored = (encrypted / "enc").read_bytes()
    (tmp_path / "plain").write_bytes(b"just some text, not ours" * 10)
    (tmp_path / "cut").write_bytes(stored[:3 * CHUNK + 10])  # too short for a last chunk and its tag
    cases = [
        (tmp_path / "plain", {}, "bad_magic", "^HeaderDocument: "),
        (tmp_path / "cut", {}, "cipher_size", "^CtrMacHeader: cipher_total_size is invalid$"),
        (encrypted / "enc", {"header_size": 70000}, "chunk_size", "^CtrMacHeader: cipher_chunk_size is invalid$"),
        (encrypted / "enc", {"header_size": 4 * CHUNK}, "header_size", "shorter than its header region"),
    ]
    for path, options, reason, message in cases:
        with pytest.raises(q.HeaderError, match=message) as caught:
            q.decrypt_file(path, tmp_path / "out", kms, **options)
        assert caught.value.reason == reason
    assert not (tmp_path / "out").exists()


def test_damage_inside_a_chunk_fails_that_chunk(tmp_path, kms, encrypted):
    stored = (encrypted / "enc").read_bytes()
    (tmp_path / "cut").write_bytes(stored[:-5])  # the last chunk loses part of its tag
    cases = [(tmp_path / "cut", {}, 3), (encrypted / "enc", {"header_size": 2048}, 0)]  # another region moves every chunk
    for path, options, chunk in cases:
        with pytest.raises(q.TamperedChunkError) as caught:
            q.decrypt_file(path, tmp_path / "out", kms, **options)
        assert caught.value.chunk == chunk


HUGE_CHUNK_READ = """
import resource, sys
import quorvantix as q

path, out, host, ca, how = sys.argv[1:]
kms = q.KmsClient("region", "AKIDPY", "python-test-secret", "ring", "key", host=host, ca_file=ca)
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (2 << 30), resource.RLIM_INFINITY))
try:
    if how == "decrypt_file":
        q.decrypt_file(path, out, kms, workers=4)
    else:
        q.open(path, kms).read()
except q.TamperedChunkError as e:
    print("tampered", e.chunk)
"""


@pytest.mark.parametrize("how", ["decrypt_file", "open"])
def test_a_chunk_size_the_file_cannot_hold_costs_no_memory_of_that_size(tmp_path, kms, encrypted, how):
    # The header region is not authenticated: a file's cipher_chunk_size can
    # be changed to 8 GiB while its key still unwraps. The one chunk that
    # the file then has fails its tag, with memory for what the file holds.
    stored = (encrypted / "enc").read_bytes()
    text = stored[:stored.index(b"\0")]
    changed = re.sub(rb'("cipher_chunk_size":\s*)65536', rb"\g<1>8589934592", text)
    assert changed != text
    (tmp_path / "big").write_bytes(changed + stored[len(changed):])
    done = subprocess.run([sys.executable, "-c", HUGE_CHUNK_READ, str(tmp_path / "big"), str(tmp_path / "out"),
                           kms.host, kms.ca_file, how], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "tampered 0\n"


def test_a_kms_failure_costs_one_request_and_keeps_its_cause(tmp_path, encrypted):
    # This server's master keys are its own: it refuses the blob of the
    # session server's file, and says why in its answer to the one request.
    log = tmp_path / "requests.log"
    other = DevServer(str(tmp_path), "--request-log", str(log))
    try:
        with pytest.raises(q.KmsRefusedError) as caught:
            q.decrypt_file(encrypted / "enc", tmp_path / "out", other.client())
    finally:
        other.stop()
    assert log.read_text().count("POST ") == 1
    assert caught.value.kind == "refused" and caught.value.service_code
    assert str(caught.value).startswith("CtrMacHeader: decrypt data key failed: the KMS refused the request")
    assert not (tmp_path / "out").exists()


def test_a_header_answer_that_is_no_kms_document_is_a_kms_error(tmp_path, encrypted):
    server = DevServer(str(tmp_path), "--fault", "html")
    try:
        for call in (lambda: q.encrypt_file(encrypted / "plain", tmp_path / "out", server.client()),
                     lambda: q.decrypt_file(encrypted / "enc", tmp_path / "out", server.client())):
            with pytest.raises(q.KmsError) as caught:
                call()
            assert type(caught.value) is q.KmsError and caught.value.kind == "bad-answer"
    finally:
        server.stop()
    assert sorted(os.listdir(tmp_path)) == ["ca.pem", "server-credentials"]
