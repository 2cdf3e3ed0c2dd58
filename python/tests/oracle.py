"""The bytes of our formats computed independently, with
python3-cryptography: AES-CTR with the whole IV as a 128-bit counter, and
the chunked layout with one GMAC tag per chunk."""
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def ctr(key, iv, offset, data):
    """AES-CTR of data standing at stream offset."""
    counter = (int.from_bytes(iv, "big") + offset // 16) % (1 << 128)
    stream = Cipher(algorithms.AES(key), modes.CTR(counter.to_bytes(16, "big"))).encryptor()
    stream.update(bytes(offset % 16))
    return stream.update(bytes(data)) + stream.finalize()


def gmac(key, iv, data):
    return AESGCM(key).encrypt(iv, b"", bytes(data))


def chunk_ranges(header_size, chunk_size, plain_size):
    """(plain_begin, plain_end) of each chunk: the header region takes the
    place of the first header_size plain bytes of chunk 0."""
    carried = chunk_size - 16
    ranges, begin = [], 0
    end = carried - header_size
    while begin < plain_size:
        ranges.append((begin, min(end, plain_size)))
        begin, end = end, end + carried
    return ranges


def chunked_payload(key, iv, header_size, chunk_size, plain):
    """Every byte of a chunked file after its header region."""
    out = []
    for begin, end in chunk_ranges(header_size, chunk_size, len(plain)):
        ciphertext = ctr(key, iv, begin, plain[begin:end])
        chunk_iv = ((int.from_bytes(iv, "big") + (begin + 15) // 16) % (1 << 128)).to_bytes(16, "big")
        out += [ciphertext, gmac(key, chunk_iv, ciphertext)]
    return b"".join(out)
