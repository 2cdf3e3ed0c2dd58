"""The library's classes from Python, one to one: streams, headers and
chunks, checked against python3-cryptography."""
import os
import random
import threading

import numpy as np
import pytest

import quorvantix as q
from oracle import chunked_payload, ctr, gmac

KEY32, IV = bytes(range(32)), bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")


@pytest.mark.parametrize("mode,key", [(q.CTR_128, KEY32[:16]), (q.CTR_256, KEY32)])
def test_streams_match_aes_ctr_at_any_offset_and_split(mode, key):
    rng = random.Random(7)
    data = os.urandom(5000)
    for offset in (0, 15, 16, 17, 4095, 2**64 - 1 - 5000, rng.randrange(2**40)):
        split = rng.randrange(len(data))
        enc = q.CtrEncrypter(mode, key, IV, offset)
        out = bytearray(len(data))
        enc.encrypt_update(data[:split], memoryview(out)[:split])
        enc.encrypt_update(data[split:], memoryview(out)[split:])
        assert bytes(out) == ctr(key, IV, offset, data), offset
        q.CtrDecrypter(mode, key, IV, offset).decrypt_update(out)  # in place
        assert bytes(out) == data


def test_counter_carries_through_all_sixteen_bytes():
    iv = bytes(8) + b"\xff" * 8
    assert bytes(_encrypted(q.CtrEncrypter(q.CTR_256, KEY32, iv, 16), bytes(16))) == ctr(KEY32, iv, 16, bytes(16))
    iv = b"\xff" * 16
    assert bytes(_encrypted(q.CtrEncrypter(q.CTR_256, KEY32, iv, 16), bytes(16))) == ctr(KEY32, iv, 16, bytes(16))


def _encrypted(stream, data):
    out = bytearray(len(data))
    stream.encrypt_update(data, out)
    return out


def test_updates_work_in_place_on_any_writable_buffer():
    plain = os.urandom(4096)
    expected = ctr(KEY32, IV, 0, plain)
    targets = [bytearray(plain), memoryview(bytearray(plain)), np.frombuffer(bytearray(plain), dtype=np.float64).copy(),
               np.frombuffer(bytearray(plain), dtype=np.uint8).reshape(64, 64).copy()]
    for target in targets:
        q.CtrEncrypter(q.CTR_256, KEY32, IV).encrypt_update(target)
        assert bytes(memoryview(target).cast("B") if not isinstance(target, np.ndarray) else target.tobytes()) == \
            expected, type(target)
    # A numpy slice is transformed where it lies, without a copy.
    big = np.frombuffer(bytearray(plain), dtype=np.uint8).copy()
    q.CtrEncrypter(q.CTR_256, KEY32, IV, 1000).encrypt_update(big[1000:3000])
    assert big[1000:3000].tobytes() == expected[1000:3000] and big[:1000].tobytes() == plain[:1000]


@pytest.mark.parametrize("call,message", [
    (lambda: q.CtrEncrypter("CTR-192", KEY32, IV), "CtrEncrypter invalid mode CTR-192"),
    (lambda: q.CtrDecrypter("ctr-128", KEY32, IV), "CtrDecrypter invalid mode ctr-128"),
])
def test_library_failures_keep_their_messages(call, message):
    with pytest.raises(q.Error, match="^%s$" % message):
        call()


@pytest.mark.parametrize("call,error,message", [
    (lambda: q.CtrEncrypter(q.CTR_256, KEY32[:16], IV), ValueError, "CTR-256 takes a 32-byte key, not 16"),
    (lambda: q.CtrEncrypter(q.CTR_128, KEY32, IV), ValueError, "CTR-128 takes a 16-byte key, not 32"),
    (lambda: q.CtrEncrypter(q.CTR_128, KEY32[:16], IV[:8]), ValueError, "the IV is 16 bytes, not 8"),
    (lambda: q.CtrEncrypter(q.CTR_256, KEY32, IV).encrypt_update(b"read-only"), TypeError, "must be a writable"),
    (lambda: q.CtrEncrypter(q.CTR_256, KEY32, IV).encrypt_update(b"abcd", bytearray(3)), ValueError,
     "out holds 3 bytes; 4 are needed"),
    (lambda: q.CtrEncrypter(q.CTR_256, KEY32, IV).encrypt_update(np.zeros(8)[::2]), TypeError, "contiguous"),
])
def test_arguments_the_library_cannot_check_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_updates_release_the_gil():
    # Two threads on their own streams finish a large buffer each in about
    # the time one takes only when neither holds the GIL; here it is enough
    # that the other thread ran while the update was under way.
    data = bytearray(256 << 20)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
    t = threading.Thread(target=tick)
    t.start()
    try:
        before = len(ticks)
        q.CtrEncrypter(q.CTR_256, KEY32, IV).encrypt_update(data)
        during = len(ticks) - before
    finally:
        done.set()
        t.join()
    assert during > 100


def test_kms_client_wraps_and_unwraps(kms):
    blob = kms.encrypt(KEY32)
    assert isinstance(blob, str) and blob
    assert kms.decrypt(blob) == KEY32
    assert "python-test-secret" not in repr(kms) and kms.host.startswith("127.0.0.1:")


def test_ctr_header_round_trips_through_the_kms(kms):
    header = q.CtrHeader("CTR-256", 4096, kms, "some\ntext \u00e9")
    region = header.to_bytes()
    assert region.startswith(b"V3llumS3alF0rmat{\n    \"extra\"") and region.endswith(b"}\0")
    assert header.to_string() == region[:-1]
    parsed = q.CtrHeader(region.ljust(4096, b"\0"), kms)
    assert (parsed.mode, parsed.key_size, parsed.key, parsed.iv, parsed.extra) == \
        ("CTR-256", 32, header.key, header.iv, "some\ntext \u00e9")
    assert parsed.header_size == 262144 and parsed.meta_data_key == ""
    with pytest.raises(q.HeaderError, match="^CtrHeader: magic number does not match$") as caught:
        q.CtrHeader(b"x" * 100, kms)
    assert caught.value.reason == "bad_magic"
    with pytest.raises(q.HeaderError, match="^CtrHeader: header size is too large$") as caught:
        q.CtrHeader("CTR-256", 64, kms)
    assert caught.value.reason == "header_size"


def test_chunk_geometry_of_the_worked_example(kms):
    h = q.CtrMacHeader("CTR-GMAC-256", 4096, 16777216, 50000000, kms)
    assert (h.cipher_total_size, h.chunk_count, h.plain_chunk_size) == (50004144, 3, 16777200)
    assert [h.cipher_chunk_range(k) for k in range(3)] == [(4096, 16777216), (16777216, 33554432),
                                                          (33554432, 50004144)]
    assert h.plain_chunk_range(1) == (16773104, 33550304) and h.plain_chunk_range(3) is None
    assert h.cipher_to_plain_offset(16777210) is None and h.cipher_to_plain_offset(50004127) == 49999999
    assert h.plain_to_cipher_offset(16773104) == 16777216 and h.plain_chunk_id(16773103) == 0
    assert h.valid_cipher_start_offset(16777216) and not h.valid_plain_start_offset(16773088)
    assert [h.cipher_partition(5, i) for i in range(5)] == [4096, 16777216, 33554432, 50004144, 50004144]
    assert h.cipher_partition(0, 0) is None


def test_chunks_round_trip_and_match_the_layout(kms):
    H, C = 512, 4096
    plain = os.urandom(3 * C)
    header = q.CtrMacHeader("CTR-GMAC-128", H, C, len(plain), kms)
    assert (header.key_size, header.cipher_name, header.mac_cipher_name) == (16, "AES-128-CTR", "AES-128-GCM")
    encrypter = q.CtrMacEncrypter(header, 0)
    stored = bytearray(header.cipher_total_size)
    while (plain_range := encrypter.next_plain_chunk()) is not None:
        pb, pe = plain_range
        cb, ce = encrypter.next_cipher_chunk()
        assert encrypter.encrypt_chunk_update(plain[pb:pe], memoryview(stored)[cb:ce]) == ce - cb
    assert bytes(stored[H:]) == chunked_payload(header.key, header.iv, H, C, plain)

    decrypter = q.CtrMacDecrypter(header, H)
    out = bytearray()
    while (cipher_range := decrypter.next_cipher_chunk()) is not None:
        cb, ce = cipher_range
        chunk = bytearray(stored[cb:ce])
        assert decrypter.decrypt_chunk_update(chunk) == ce - cb - 16  # in place
        out += chunk[:ce - cb - 16]
    assert bytes(out) == plain
    with pytest.raises(q.Error, match="^CtrMacDecrypter: no chunk left$"):
        decrypter.decrypt_chunk_update(bytearray(32))


def test_a_tampered_chunk_raises_writes_nothing_and_can_be_given_again(kms):
    H, C = 512, 4096
    plain = os.urandom(2 * C)
    header = q.CtrMacHeader("CTR-GMAC-256", H, C, len(plain), kms)
    encrypter = q.CtrMacEncrypter(header, 4096 - 16 - H)  # from chunk 1
    pb, pe = encrypter.next_plain_chunk()
    cb, ce = encrypter.next_cipher_chunk()
    stored = bytearray(ce - cb)
    encrypter.encrypt_chunk_update(plain[pb:pe], stored)
    decrypter = q.CtrMacDecrypter(header, cb)
    bad = bytearray(stored)
    bad[100] ^= 1
    out = bytearray(b"\xaa" * (ce - cb - 16))
    with pytest.raises(q.TamperedChunkError) as caught:
        decrypter.decrypt_chunk_update(bad, out)
    assert (caught.value.chunk, caught.value.begin, caught.value.end) == (1, cb, ce)
    assert out == b"\xaa" * len(out)
    assert decrypter.decrypt_chunk_update(stored, out) == len(out) and bytes(out) == plain[pb:pe]
    chunk_iv = ((int.from_bytes(header.iv, "big") + (pb + 15) // 16) % (1 << 128)).to_bytes(16, "big")
    assert bytes(stored[-16:]) == gmac(header.key, chunk_iv, stored[:-16])
    with pytest.raises(q.Error, match="CtrMacDecrypter: invalid start offset"):
        q.CtrMacDecrypter(header, cb + 1)
    with pytest.raises(ValueError, match="the current chunk is %d bytes, not %d" % (ce - cb, ce - cb - 1)):
        q.CtrMacDecrypter(header, cb).decrypt_chunk_update(stored[:-1], out)
