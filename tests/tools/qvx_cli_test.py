#!/usr/bin/env python3
"""qvx as people meet it on the command line: option forms, usage errors,
help, quiet success, JSON failures and the settings' messages.

  qvx_cli_test.py --qvx PATH --server PATH
"""
import json
import os
import subprocess
import unittest

import qvx_test

CHUNK = qvx_test.CHUNK


class CliTest(qvx_test.QvxTest):
    """Reuses the end-to-end fixture (one dev KMS, a scratch folder per test)
    and its helpers; runs only the tests defined here."""

    def run_bare(self, *args, env=None):
        return subprocess.run([qvx_test.QVX, *args], capture_output=True, text=True, env=env or self.env,
                              timeout=120)

    def test_the_usual_option_forms(self):
        plain = os.urandom(3 * CHUNK + 1)
        src = self.write("-x", plain)  # a file named like an option
        os.chdir(self.dir)
        try:
            self.ok("encrypt", "--chunk-size=64K", "-j4", "-qf", "--", "-x", "enc")
            self.ok("decrypt", "-j", "2", "-o", "out", "enc")
            self.ok("decrypt", "--force", "--output=out2", "enc")
        finally:
            os.chdir("/")
        self.assertEqual(self.read("out"), plain)
        self.assertEqual(self.read("out2"), plain)
        # 61424 plain bytes fit beside the 4096-byte header, 65520 in each later chunk:
        # 2 full chunks, then 4145 bytes and a tag.
        self.assertEqual(os.path.getsize(self.path("enc")), 3 * CHUNK + 4145 + 16)
        self.assertEqual(src, self.path("-x"))

    def test_usage_errors_say_what_to_give_with_exit_2(self):
        src = self.write("in", b"data")
        out = self.path("out")
        cases = [
            (["encrypt", "-j", "abc"], r"-j takes a whole number from 1 to 1024, not abc$"),
            (["encrypt", "-j", "0"], r"-j takes a whole number from 1 to 1024, not 0$"),
            (["encrypt", "-j1K"], r"-j takes a whole number from 1 to 1024, not 1K$"),
            (["encrypt", "-j", "1025"], r"-j takes a whole number from 1 to 1024, not 1025$"),
            (["encrypt", "--chunk-size", "-5"], r"--chunk-size takes a size from 1K to 1G .*, not -5$"),
            (["encrypt", "--chunk-size", "64Q"], r"--chunk-size takes a size .*, not 64Q$"),
            (["encrypt", "--header-size", "100"], r"--header-size takes a size from 512 to 1G .*, not 100$"),
            (["encrypt", "--header-size", "0"], r"--header-size takes a size from 512 .*, not 0$"),
            (["encrypt", "--header-size=-1"], r"--header-size takes a size .*, not -1$"),
            (["encrypt", "--header-size", "18446744073709551616"], r"--header-size takes a size .*, not 1844"),
            (["encrypt", "--header-size", "17179869184G"], r"--header-size takes a size .*, not 17179869184G$"),
            (["encrypt", "--kms-host", "https://127.0.0.1:1"],
             r"--kms-host https://127.0.0.1:1: give HOST\[:PORT\], without a scheme \(127.0.0.1:1\)$"),
            (["encrypt", "--kms-host", "127.0.0.1:99999"], r"--kms-host 127.0.0.1:99999: give HOST\[:PORT\], with a port"),
            (["encrypt", "--bits", "192"], r"--bits is 128 or 256, not 192$"),
            (["decrypt", "--bits", "128"], r"qvx decrypt has no option --bits \(see qvx help decrypt\)$"),
            (["encrypt", "--frobnicate"], r"unknown option --frobnicate \(see qvx help encrypt\)$"),
            (["encrypt", "--force=yes"], r"--force takes no value"),
            (["encrypt", "--secret-access-key=x"], r"credentials are never taken on the command line"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                result = self.fails(2, pattern, *args, src, out)
                self.assertEqual(result.stdout, "")
        self.fails(2, r"qvx encrypt takes IN and OUT \(or IN -o OUT\), not 1 file", "encrypt", src)
        self.fails(2, r"--extra needs a value", "encrypt", src, out, "--extra")
        self.assertFalse(os.path.exists(out))

    def test_json_reports_failures_on_stdout_with_the_exit_code(self):
        src = self.write("in", b"not a qvx file")
        for code, args in [(3, ["decrypt", src, self.path("out")]), (2, ["encrypt", "-j", "0", src, "x"])]:
            with self.subTest(code=code):
                result = self.qvx(args[0], "--json", *args[1:])
                self.assertEqual(result.returncode, code, result.stderr)
                doc = json.loads(result.stdout)
                self.assertEqual(doc, {"ok": False, "exit": code, "error": result.stderr.strip()[len("qvx: "):]})

    def test_bare_qvx_help_and_version(self):
        bare = self.run_bare()
        self.assertEqual(bare.returncode, 2)
        self.assertEqual(bare.stdout, "")
        self.assertIn("usage: qvx COMMAND", bare.stderr)
        self.assertLess(len(bare.stderr.splitlines()), 20)
        for command in ("encrypt", "decrypt", "verify", "inspect"):
            with self.subTest(command=command):
                helped = self.run_bare("help", command)
                self.assertEqual(helped.returncode, 0)
                self.assertTrue(helped.stdout.startswith("usage: qvx " + command), helped.stdout)
                self.assertEqual(self.run_bare(command, "--help").stdout, helped.stdout)
        self.assertEqual(self.run_bare("help", "frob").returncode, 2)
        version = self.run_bare("--version")
        self.assertEqual(version.returncode, 0)
        lines = version.stdout.splitlines()
        self.assertRegex(lines[0], r"^qvx \d+\.\d+$")
        self.assertRegex(version.stdout, r"(?m)^libquorvantix_gpu \d+\.\d+ \(/.*libquorvantix_gpu\.so\.\d+\.\d+\)$")
        self.assertRegex(version.stdout, r"(?m)^OpenSSL 3\.")
        self.assertRegex(version.stdout, r"(?m)^libcurl \d+\.\d+")

    def test_success_is_silent_unless_asked(self):
        src = self.write("in", os.urandom(CHUNK))
        quiet = self.ok("encrypt", src, self.path("enc"))
        self.assertEqual((quiet.stdout, quiet.stderr), ("", ""))
        loud = self.ok("decrypt", "-v", self.path("enc"), self.path("out"))
        self.assertRegex(loud.stderr, r"^qvx: decrypt .* -> .*out: 64.0 KiB in \d+\.\d\d s \(\d+ [KMG]iB/s\), chunked\n$")

    def test_decrypt_and_verify_need_no_key_name(self):
        src = self.write("in", os.urandom(2 * CHUNK))
        self.ok("encrypt", "--chunk-size", "64K", src, self.path("enc"))
        endpoint = ["--kms-host", self.server.host, "--kms-ca", self.server.ca]
        self.ok("verify", *endpoint, self.path("enc"), kms=False)
        self.ok("decrypt", *endpoint, self.path("enc"), self.path("out"), kms=False)
        self.assertEqual(self.read("out"), self.read("in"))
        self.fails(2, r"no key-name: give --key-name", "encrypt", *endpoint, "--keyring", "ring", src,
                   self.path("enc2"), kms=False)

    def test_settings_messages_and_the_config_folder(self):
        src = self.write("in", b"settings")
        missing = self.path("no-such-ca.pem")
        self.fails(2, "cannot read CA file " + missing, "encrypt", "--kms-ca", missing, src, self.path("out"))

        # Relative names in the config file are found beside it, whatever
        # the current directory; the dev server's "ID SECRET" form is read.
        config = os.path.join(self.dir, "config", "quorvantix")
        os.makedirs(config)
        with open(os.path.join(config, "ca.pem"), "w") as f, open(self.server.ca) as ca:
            f.write(ca.read())
        with open(os.path.join(config, "config"), "w") as f:
            f.write("kms-host = {}\nkms-ca = ca.pem\nkeyring = ring\nkey-name = key\n"
                    "credentials = creds\n".format(self.server.host))
        credentials = os.path.join(config, "creds")
        with open(credentials, "w") as f:
            f.write("# as kms-dev-server reads it\nAKIDQVX qvx-test-secret\n")
        env = {k: v for k, v in self.env.items() if not k.startswith("QVX_")}
        os.chmod(credentials, 0o640)
        self.fails(9, r"credentials file .*creds is readable by its group: chmod 600 ", "encrypt", src,
                   self.path("out"), env=env, kms=False)
        os.chmod(credentials, 0o600)
        os.chdir("/")
        self.ok("encrypt", src, self.path("out"), env=env, kms=False)
        self.ok("decrypt", self.path("out"), self.path("back"), env=env, kms=False)
        self.assertEqual(self.read("back"), b"settings")

    def test_one_credentials_file_serves_qvx_and_the_dev_server(self):
        credentials = self.write("credentials", b"access_key_id = AKIDBOTH\nsecret_access_key=both-secret\n")
        os.chmod(credentials, 0o600)
        server = qvx_test.DevServer(self.dir, "--credentials", credentials)
        try:
            env = {k: v for k, v in self.env.items() if not k.startswith("QVX_")}
            src = self.write("in", b"shared")
            self.ok("encrypt", "--kms-host", server.host, "--kms-ca", server.ca, "--keyring", "ring",
                    "--key-name", "key", "--credentials", credentials, src, self.path("enc"), env=env, kms=False)
        finally:
            server.stop()
        version = subprocess.run([qvx_test.SERVER, "--version"], capture_output=True, text=True)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^kms-dev-server \d+\.\d+\nOpenSSL 3\.")


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    for name in sorted(n for n in CliTest.__dict__ if n.startswith("test_")):
        suite.addTest(CliTest(name))
    return suite


if __name__ == "__main__":
    qvx_test.main()
