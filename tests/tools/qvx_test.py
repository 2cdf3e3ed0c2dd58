#!/usr/bin/env python3
"""End-to-end tests of the qvx tool against the development KMS server.

  qvx_test.py --qvx PATH --server PATH
"""
import argparse
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

QVX = SERVER = None
CHUNK = 65536  # small chunks keep "several chunks" small


class DevServer:
    def __init__(self, workdir, *extra):
        self.dir = workdir
        creds = os.path.join(workdir, "server-credentials")
        with open(creds, "w") as f:
            f.write("AKIDQVX qvx-test-secret\n")
        self.ca = os.path.join(workdir, "ca.pem")
        self.proc = subprocess.Popen(
            [SERVER, "--credentials", creds, "--key", "ring", "key", "--ca-out", self.ca, *extra],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        match = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            raise RuntimeError("kms-dev-server did not start: " + line)
        self.host = "127.0.0.1:" + match.group(1)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class ScratchFiles:
    """Files by name in the test's scratch folder, self.dir."""

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class QvxTest(ScratchFiles, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qvx-test-")
        cls.server = DevServer(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.root)
        self.env = dict(os.environ, QVX_ACCESS_KEY_ID="AKIDQVX", QVX_SECRET_ACCESS_KEY="qvx-test-secret",
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        self.kms = ["--kms-host", self.server.host, "--kms-ca", self.server.ca, "--keyring", "ring",
                    "--key-name", "key"]


    def qvx(self, *args, env=None, kms=True):
        command = [QVX, args[0], *(self.kms if kms else []), *args[1:]]
        return subprocess.run(command, capture_output=True, text=True, env=env or self.env, timeout=120)

    def ok(self, *args, **kw):
        result = self.qvx(*args, **kw)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def fails(self, code, pattern, *args, **kw):
        result = self.qvx(*args, **kw)
        self.assertEqual(result.returncode, code, result.stderr)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertRegex(lines[0], "^qvx: " + pattern)
        return result

    def leftovers(self):
        return [n for n in os.listdir(self.dir) if ".qvx-" in n]

    def test_round_trips_for_both_formats_and_all_sizes(self):
        plain = os.urandom(3 * CHUNK + 5)
        for size in (0, 1, CHUNK - 16 - 4096 - 1, CHUNK - 16 - 4096, CHUNK - 1, CHUNK, 3 * CHUNK + 5):
            for fmt in ("chunked", "ctr"):
                with self.subTest(size=size, format=fmt):
                    src = self.write("in", plain[:size])
                    self.ok("encrypt", "--format", fmt, "--chunk-size", str(CHUNK), "--force", "-q", src,
                            self.path("enc"))
                    self.ok("decrypt", "--force", "-q", self.path("enc"), self.path("out"))
                    self.assertEqual(self.read("out"), plain[:size])
                    if fmt == "chunked" and size > 0:
                        self.ok("verify", "-q", self.path("enc"))
        self.assertEqual(self.leftovers(), [])

    def test_any_number_of_workers_gives_the_same_bytes(self):
        plain = os.urandom(11 * CHUNK + 123)
        src = self.write("in", plain)
        self.ok("encrypt", "-j", "8", "--chunk-size", "64K", "-q", src, self.path("enc"))
        self.ok("decrypt", "-j", "1", "-q", self.path("enc"), self.path("one"))
        self.ok("decrypt", "-j", "8", "-q", self.path("enc"), self.path("eight"))
        self.assertEqual(self.read("one"), plain)
        self.assertEqual(self.read("eight"), plain)
        self.ok("encrypt", "--format", "ctr", "-j", "1", "-q", src, self.path("ctr"))
        self.ok("decrypt", "-j", "7", "-q", self.path("ctr"), self.path("ctr-out"))
        self.assertEqual(self.read("ctr-out"), plain)

    def test_json_summary_and_inspect_need_no_key(self):
        src = self.write("in", os.urandom(2 * CHUNK))
        result = self.ok("encrypt", "--json", "--chunk-size", "64K", "--extra", "hello", src, self.path("enc"))
        summary = json.loads(result.stdout)
        self.assertEqual(summary["command"], "encrypt")
        self.assertEqual(summary["bytes"], 2 * CHUNK)
        self.assertEqual(summary["format"], "chunked")
        empty_env = {k: v for k, v in self.env.items() if not k.startswith("QVX_")}
        info = json.loads(self.ok("inspect", "--json", self.path("enc"), kms=False, env=empty_env).stdout)
        self.assertEqual(info["mode"], "CTR-GMAC-256")
        self.assertEqual(info["extra"], "hello")
        self.assertEqual(info["cipher_chunk_size"], CHUNK)
        self.assertEqual(info["plain_size"], 2 * CHUNK)
        self.assertEqual(info["chunks"][0]["cipher"], [4096, CHUNK])
        self.assertEqual(info["chunks"][-1]["cipher"][1], os.path.getsize(self.path("enc")))
        text = self.ok("inspect", self.path("enc"), kms=False, env=empty_env).stdout
        self.assertIn("chunk 0: file bytes [4096, 65536)", text)

    def test_every_error_has_its_message_code_and_leaves_no_output(self):
        plain = os.urandom(4 * CHUNK)
        src = self.write("in", plain)
        self.ok("encrypt", "--chunk-size", "64K", "-q", src, self.path("good"))
        good = self.read("good")

        def tampered(data):
            data = bytearray(data)
            data[2 * CHUNK + 100] ^= 1
            return bytes(data)

        cases = [
            (3, r".* is not a qvx file", ["decrypt", src]),
            (4, r".* was written with --header-size 4096, not 8192", ["decrypt", "--header-size", "8192",
                                                                     self.write("copy", good)]),
            (5, r".*chunk 2 \(bytes 131072-196608\) failed authentication", ["decrypt",
                                                                              self.write("tampered", tampered(good))]),
            (6, r".* is truncated inside chunk 4", ["decrypt", self.write("truncated", good[:-7])]),
            (10, r"cannot read .*missing", ["decrypt", self.path("missing")]),
        ]
        for code, pattern, args in cases:
            with self.subTest(code=code):
                self.fails(code, pattern, *args, self.path("out"))
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(self.leftovers(), [])
        self.fails(5, r".*chunk 2 .*failed authentication", "verify", self.path("tampered"))

        # The KMS: unreachable, untrusted, refusing.
        down = DevServer(self.dir)
        down_host = down.host
        down.stop()
        env = dict(self.env)
        self.fails(7, r"cannot reach the KMS at " + down_host, "encrypt", "--kms-host", down_host, src,
                   self.path("out"))
        other = DevServer(tempfile.mkdtemp(dir=self.dir))
        try:
            self.fails(7, r"TLS failure talking to the KMS", "encrypt", "--kms-host", other.host, src, self.path("out"))
        finally:
            other.stop()
        env["QVX_SECRET_ACCESS_KEY"] = "wrong"
        self.fails(8, r"the KMS at .* refused the request \(InvalidSignatureException", "encrypt", src,
                   self.path("out"), env=env)
        del env["QVX_SECRET_ACCESS_KEY"], env["QVX_ACCESS_KEY_ID"]
        self.fails(9, r"no credentials", "encrypt", src, self.path("out"), env=env)
        self.assertFalse(os.path.exists(self.path("out")))

        # Refused outputs: an existing file, and the input itself.
        self.fails(12, r".*good exists \(use --force", "encrypt", src, self.path("good"))
        self.assertEqual(self.read("good"), good)
        self.fails(12, r".* is the input file itself", "encrypt", "--force", src, src)
        self.fails(2, r"credentials are never taken on the command line", "encrypt", "--secret-access-key", "x",
                   src, self.path("out"))
        self.assertEqual(self.leftovers(), [])

    def test_a_full_disk_leaves_nothing_behind(self):
        mount = self.path("tiny")
        os.mkdir(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mount],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root)")
        try:
            src = self.write("in", os.urandom(2 << 20))
            self.fails(11, r"no space left on the device", "encrypt", "--chunk-size", "64K", src,
                       os.path.join(mount, "out"))
            self.assertEqual(os.listdir(mount), [])
        finally:
            subprocess.run(["umount", mount])

    def test_credentials_file_must_be_private_and_config_is_read(self):
        config = os.path.join(self.dir, "config", "quorvantix")
        os.makedirs(config)
        with open(os.path.join(config, "config"), "w") as f:
            f.write("# qvx settings\n[kms]\nkms-host = {}\nkms_ca = \"{}\"\nkeyring = ring\nkeyname = wrong-key\n".format(
                self.server.host, self.server.ca))
        credentials = os.path.join(config, "credentials")
        with open(credentials, "w") as f:
            f.write("access_key_id = AKIDQVX\nsecret_access_key = qvx-test-secret\n")
        env = {k: v for k, v in self.env.items() if not k.startswith("QVX_")}
        src = self.write("in", b"settings")
        os.chmod(credentials, 0o644)
        self.fails(9, r"credentials file .* is readable by others", "encrypt", "--key-name", "key", src,
                   self.path("out"), env=env, kms=False)
        os.chmod(credentials, 0o600)
        # The flag overrides the file's key name.
        self.ok("encrypt", "-q", "--key-name", "key", src, self.path("out"), env=env, kms=False)
        self.fails(8, r".*KeyNotFound", "encrypt", "--force", src, self.path("out2"), env=env, kms=False)
        self.ok("decrypt", "-q", self.path("out"), self.path("back"), env=env, kms=False)
        self.assertEqual(self.read("back"), b"settings")


def main():
    global QVX, SERVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvx", required=True)
    parser.add_argument("--server", required=True)
    args, rest = parser.parse_known_args()
    QVX, SERVER = args.qvx, args.server
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
