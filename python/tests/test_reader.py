"""quorvantix.open: random access that decrypts only what a read touches."""
import io
import os
import random
import threading

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quorvantix as q

CHUNK = 65536


@pytest.fixture(scope="module")
def files(tmp_path_factory, kms):
    """A plaintext of several chunks and its encryptions in both formats."""
    folder = tmp_path_factory.mktemp("reader")
    plain = os.urandom(7 * CHUNK + 1234)
    src = folder / "plain"
    src.write_bytes(plain)
    q.encrypt_file(src, folder / "chunked", kms, chunk_size=CHUNK)
    q.encrypt_file(src, folder / "ctr", kms, format="ctr")
    return plain, {"chunked": folder / "chunked", "ctr": folder / "ctr"}


@pytest.mark.parametrize("fmt", ["chunked", "ctr"])
def test_random_seeks_and_reads_match_the_plaintext(files, kms, fmt):
    plain, paths = files
    rng = random.Random(fmt)
    with q.open(paths[fmt], kms, cache_chunks=2) as f:
        assert (f.readable(), f.seekable(), f.format, f.size) == (True, True, fmt, len(plain))
        for _ in range(300):
            at = rng.randrange(len(plain) + 100)
            n = rng.choice([0, 1, 15, 17, 4096, CHUNK - 16, CHUNK, 3 * CHUNK + 5, 10 * CHUNK])
            assert f.seek(at) == at
            assert f.read(n) == plain[at:at + n], (at, n)
            assert f.tell() == min(at + n, len(plain)) if at < len(plain) else f.tell() == at
        f.seek(-10, io.SEEK_END)
        assert f.read() == plain[-10:] and f.read(5) == b""
        buffer = np.zeros(1000, dtype=np.uint8)
        f.seek(500)
        assert f.readinto(buffer) == 1000 and buffer.tobytes() == plain[500:1500]
        f.seek(0)
        assert f.read() == plain


def test_a_chunked_read_decrypts_only_the_chunks_it_touches(files, kms):
    plain, paths = files
    with q.open(paths["chunked"], kms, cache_chunks=2) as f:
        f.seek(3 * CHUNK)
        assert f.read(100) == plain[3 * CHUNK:3 * CHUNK + 100]
        assert f.stats.chunks_decrypted == 1
        f.seek(3 * CHUNK + 20000)  # beyond what the buffer read ahead
        f.read(100)  # the same chunk, from the cache
        assert f.stats.chunks_decrypted == 1 and f.stats.cache_hits >= 1


def test_a_ctr_read_decrypts_exactly_the_bytes_asked_for(files, kms):
    plain, paths = files
    with q.open(paths["ctr"], kms) as f:
        raw = f.raw
        raw.seek(12345)
        b = bytearray(777)
        assert raw.readinto(b) == 777 and bytes(b) == plain[12345:12345 + 777]
        assert f.stats.bytes_decrypted == 777
        raw.seek(len(plain) - 3)
        assert raw.readinto(b) == 3 and f.stats.bytes_decrypted == 780


def test_a_tampered_chunk_raises_only_on_the_reads_that_touch_it(tmp_path, files, kms):
    plain, paths = files
    stored = bytearray(paths["chunked"].read_bytes())
    stored[4 * CHUNK + 10] ^= 1  # chunk 4
    (tmp_path / "bad").write_bytes(stored)
    with q.open(tmp_path / "bad", kms) as f:
        begin, end = f.header.plain_chunk_range(4)
        f.seek(0)
        assert f.read(begin) == plain[:begin]  # up to the last byte before chunk 4
        for at in (begin, end - 1, begin - 1):
            f.seek(at)
            with pytest.raises(q.TamperedChunkError) as caught:
                f.read(2)
            assert caught.value.chunk == 4
        f.seek(end)
        assert f.read() == plain[end:]


def test_concurrent_readers_get_the_right_bytes(files, kms):
    plain, paths = files
    shared = {fmt: q.open(path, kms, cache_chunks=3) for fmt, path in paths.items()}
    failures = []

    def reader(seed):
        rng = random.Random(seed)
        own = q.open(paths["chunked"], kms)
        try:
            for _ in range(100):
                at, n = rng.randrange(len(plain)), rng.randrange(3 * CHUNK)
                for f in (shared["chunked"], shared["ctr"]):
                    if f.read_at(at, n) != plain[at:at + n]:
                        failures.append((seed, at, n))
                own.seek(at)
                if own.read(n) != plain[at:at + n]:
                    failures.append((seed, at, n))
        finally:
            own.close()
    threads = [threading.Thread(target=reader, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in shared.values():
        f.close()
    assert failures == []


def test_pyarrow_reads_one_column_through_a_fraction_of_the_chunks(tmp_path, kms):
    rows = 1 << 18
    rng = np.random.default_rng(3)
    table = pa.table({name: rng.integers(0, 2**62, rows) for name in ("a", "b", "c", "d")})
    pq.write_table(table, tmp_path / "plain.parquet", compression="none", row_group_size=rows // 4)
    q.encrypt_file(tmp_path / "plain.parquet", tmp_path / "enc", kms, chunk_size=CHUNK)
    with q.open(tmp_path / "enc", kms) as f:
        column = pq.read_table(f, columns=["c"])
        assert column.column("c").equals(table.column("c"))
        total = f.header.chunk_count
        # One column of four, and the footer: about a quarter of the chunks.
        assert f.stats.chunks_decrypted < 0.4 * total, (f.stats, total)
