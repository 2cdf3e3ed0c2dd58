#!/usr/bin/env python3
"""Independent answers for the test suite, from python3-cryptography and
Python's own base64 module.

Reads one case per line on standard input and writes one hexadecimal answer
per line:

  peer.py aes-ctr   MODE KEY IV OFFSET INPUT   (hex fields, decimal offset)
  peer.py base64    BYTES                      -> the base64 text, not hex
  peer.py gmac      KEY IV DATA                -> the 16-byte tag
"""
import base64
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def aes_ctr(line):
    mode, key, iv, offset, data = line.split(" ")
    key, data = bytes.fromhex(key), bytes.fromhex(data)
    if len(key) != {"CTR-128": 16, "CTR-256": 32}[mode]:
        raise SystemExit("key length does not fit " + mode)
    offset = int(offset)
    # The counter block of the first byte, with Python's unbounded integers.
    counter = (int(iv, 16) + offset // 16) % (1 << 128)
    ctr = Cipher(algorithms.AES(key), modes.CTR(counter.to_bytes(16, "big")))
    stream = ctr.encryptor()
    stream.update(bytes(offset % 16))
    return stream.update(data).hex()


def gmac(line):
    # GMAC is AES-GCM over no plaintext with the data as associated data.
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    key, iv, data = (bytes.fromhex(f) for f in line.split(" "))
    return AESGCM(key).encrypt(iv, b"", data).hex()


def b64(line):
    return base64.b64encode(bytes.fromhex(line)).decode()


def main():
    answer = {"aes-ctr": aes_ctr, "base64": b64, "gmac": gmac}[sys.argv[1]]
    for line in sys.stdin:
        print(answer(line.rstrip("\n")))


if __name__ == "__main__":
    main()
