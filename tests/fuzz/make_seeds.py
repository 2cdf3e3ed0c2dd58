#!/usr/bin/env python3
"""Writes tests/fuzz/seeds/: small real files made by qvx with the development
KMS (started the way the qvx tests start it), cut into the input layout of each
target (see the comment at the top of each *_fuzz.cc). Run it again after a
format change and commit the result.

  tests/fuzz/make_seeds.py --qvx build/tools/qvx --server build/tools/kms-dev-server
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import qvx_test  # noqa: E402  (its DevServer)

OUT = os.path.join(ROOT, "tests", "fuzz", "seeds")


def put(target, name, data):
    os.makedirs(os.path.join(OUT, target), exist_ok=True)
    with open(os.path.join(OUT, target, name), "wb") as f:
        f.write(data)


def encrypted_files(qvx, workdir):
    """name -> bytes of a qvx file: name, plain size, encrypt options."""
    server = qvx_test.DevServer(workdir)
    env = dict(os.environ, QVX_ACCESS_KEY_ID="AKIDQVX", QVX_SECRET_ACCESS_KEY="qvx-test-secret",
               XDG_CONFIG_HOME=os.path.join(workdir, "config"))
    kms = ["--kms-host", server.host, "--kms-ca", server.ca, "--keyring", "ring", "--key-name", "key", "-q"]
    files = {}
    try:
        for name, size, options in [
                ("chunked-1", 1, ["--header-size", "1024", "--chunk-size", "4096"]),
                ("chunked-5000", 5000, ["--header-size", "1024", "--chunk-size", "4096", "--bits", "128"]),
                ("chunked-8192", 8192, ["--header-size", "1024", "--chunk-size", "2048",
                                        "--extra", 'line one\nline "two" \\ caf\u00e9']),
                ("chunked-512", 70000, ["--header-size", "512"]),
                ("ctr-256", 100, ["--format", "ctr"]),
                ("ctr-128", 100, ["--format", "ctr", "--bits", "128", "--extra", "x"])]:
            plain, encrypted = os.path.join(workdir, name + ".in"), os.path.join(workdir, name)
            with open(plain, "wb") as f:
                f.write(os.urandom(size))
            subprocess.run([qvx, "encrypt", *kms, *options, plain, encrypted], env=env, check=True)
            with open(encrypted, "rb") as f:
                files[name] = f.read()
    finally:
        server.stop()
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvx", required=True)
    parser.add_argument("--server", required=True)
    args = parser.parse_args()
    qvx_test.SERVER = args.server
    workdir = tempfile.mkdtemp(prefix="qvx-seeds-")
    try:
        files = encrypted_files(args.qvx, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    shutil.rmtree(OUT, ignore_errors=True)

    # The stand-in KMS's answer comes first: 0 gives a 32-byte key, 1 a 16-byte one.
    for name, answer, header_size in [("chunked-1", 0, 1024), ("chunked-5000", 1, 1024),
                                      ("chunked-8192", 0, 1024), ("chunked-512", 0, 512)]:
        data = files[name]
        used = data.index(b"\0") + 1
        put("ctr_mac_header_fuzz", name, bytes([answer]) + struct.pack("<Q", len(data)) + data[:header_size])
        # The same header in a region that ends at its NUL.
        put("ctr_mac_header_fuzz", name + "-tight",
            bytes([answer]) + struct.pack("<Q", len(data) - header_size + used) + data[:used])
        iv = data.index(b'"iv": "') + 7
        put("base64_fuzz", name + "-iv", b"\0" + data[iv:iv + 24])
    for name, answer in [("ctr-256", 0), ("ctr-128", 1)]:
        data = files[name]
        put("ctr_header_fuzz", name, bytes([answer]) + data[:data.index(b"\0") + 8])
    for name in files:
        data = files[name]
        put("header_document_fuzz", name, data[:data.index(b"\0") + 8])
        # No hint, the region the padding suggests, then the start of the file
        # (what fits in an input).
        put("qvx_raw_header_fuzz", name, b"\0\0" + struct.pack("<2Q", 0, 0) + data[:4000])
    for name, header_size in [("chunked-1", 1024), ("chunked-8192", 1024), ("chunked-512", 512)]:
        # The region cut to the text's NUL, so the padding confirms nothing,
        # checked with a size 8 bytes short of the chunk, as given, in a file
        # made long by 64 KiB of zeros.
        data = files[name]
        used = data.index(b"\0") + 1
        tight = data[:used] + data[header_size:]
        put("qvx_raw_header_fuzz", name + "-tight", b"\0\x0c" + struct.pack("<2Q", 8, 65536) + tight[:4000])

    put("base64_fuzz", "rfc4648", b"\0Zm9vYmFy")
    put("base64_fuzz", "stop", b"\0QU JD=QUJD")
    put("base64_fuzz", "bytes", b"\1" + bytes(range(256)))

    # Header size, chunk size, plain size, another file length, then probes.
    for name, sizes, probes in [
            ("worked-example", (4096, 16777216, 50000000, 50004144), (16773104, 33550304, 16777210, 4)),
            ("one-byte", (1024, 4096, 1, 1041), (0, 1)),
            ("tiny-chunks", (512, 529, 100000, 10**7), (17, 99999, 2**40)),
            ("chunked-8192", (1024, 2048, 8192, len(files["chunked-8192"])), (1000, 2032)),
            ("many-chunks", (4096, 1 << 20, 1 << 50, (1 << 50) + 100), (1 << 49, 3))]:
        put("chunk_geometry_fuzz", name,
            struct.pack("<4Q", *sizes) + struct.pack(f"<{len(probes)}Q", *probes))

    # The expected member (even: Plaintext, odd: CiphertextBlob) and the
    # transfer result, the HTTP status, then the body: the development KMS's
    # answers, the wrapped key taken from a real file.
    blob = files["chunked-1"].split(b'"meta_data_key": "')[1].split(b'"')[0]
    for name, choice, status, body in [
            ("decrypt", 0, 200, b'{"Result":{"Plaintext":"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY="}}'),
            ("encrypt", 1, 200, b'{"Result":{"CiphertextBlob":"' + blob + b'"}}'),
            ("refused", 0, 403, b'{"Error":{"Code":"SignatureDoesNotMatch","Message":"the signature does not match"}}'),
            ("not-a-string", 1, 200, b'{"Result":{"CiphertextBlob":12345,"Plaintext":12345}}'),
            ("cut", 1, 200, b'{"Result": {"CiphertextBlob": '),
            ("html", 0, 502, b"<html><body>502 Bad Gateway</body></html>"),
            ("timeout", 7 + 8 * 28, 0, b"")]:
        put("kms_response_fuzz", name, bytes([choice]) + struct.pack("<H", status) + body)

    # The check (0 a hostile request, 1 a signed one, 2 the key store, 3 the
    # percent codec), then its fields separated by NUL bytes.
    for name, data in [
            ("hostile", b"\0POST\0/?Action=Encrypt&Version=2021-02-18\0Authorization: HMAC-SHA256 "
                        b"Credential=AKIDFUZZ/20261221/local/kms/request, SignedHeaders=content-type;x-date, "
                        b"Signature=00\nX-Date: 20261221T000000Z\nContent-Type: application/json\0{}"),
            ("signed", b"\1local\0ring\0key\0{\"Plaintext\":\"YWJj\"}"),
            ("signed-odd-names", b"\1eu-west-1\0ring one/two\0k%ey&=+\0{\"CiphertextBlob\":\"AQ==\"}"),
            ("key-store", b"\2" + blob + b"\0abcdefghijklmnopqrstuvwxyz012345\0QUJD"),
            ("percent", b"\3a b/c%2F~\0%zz%41%4")]:
        put("kms_dev_request_fuzz", name, data)

    # The parser (0 size, 1 count, 2 host, 3 key = value file, 4 command
    # line), then its bounds or command, then the text.
    for name, text in [("plain", b"\0\0" + b"4096"), ("kilo", b"\0\1" + b"16K"), ("mega", b"\0\3" + b"16m"),
                       ("giga", b"\0\1" + b"1G"), ("largest", b"\0\3" + b"17179869183G"),
                       ("bounded", b"\0\4" + struct.pack("<2Q", 4096, 1 << 20) + b"64k")]:
        put("qvx_settings_fuzz", "size-" + name, text)
    put("qvx_settings_fuzz", "count", b"\1\2" + b"16")
    put("qvx_settings_fuzz", "host", b"\2" + b"127.0.0.1:8443")
    put("qvx_settings_fuzz", "host-name", b"\2" + b"kms.example.net")
    put("qvx_settings_fuzz", "config",
        b"\3# qvx settings\n[kms]\nkms-host = 127.0.0.1:8443\nkms_ca = \"ca.pem\"\n"
        b"keyring=ring # the ring\n  key-name\t= key  \r\n= no key\nnot a setting\n")
    put("qvx_settings_fuzz", "credentials", b"\3access_key_id = AKID\nsecret_access_key = s3cr3t\n")
    put("qvx_settings_fuzz", "encrypt-args",
        b"\4\0" + b"\0".join([b"--chunk-size", b"16M", b"-j4", b"-qf", b"--extra=x", b"in", b"--", b"-out"]))
    put("qvx_settings_fuzz", "verify-args", b"\4\2" + b"\0".join([b"--header-size=4K", b"-vj", b"2", b"-"]))
    for target in sorted(os.listdir(OUT)):
        print(target, len(os.listdir(os.path.join(OUT, target))), "seeds")


if __name__ == "__main__":
    main()
