#!/usr/bin/env python3
"""qvx as people meet it on the command line: option forms, usage errors,
help, quiet success, JSON failures and the settings' messages.

  qvx_cli_test.py --qvx PATH --server PATH
"""
import fcntl
import json
import os
import pty
import re
import shutil
import struct
import subprocess
import termios
import unittest

import qvx_test

CHUNK = qvx_test.CHUNK
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "qvx")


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
        self.fails(2, r"qvx encrypt takes IN and OUT \(or IN -o OUT\), not 0 files", "encrypt")
        self.fails(2, r"qvx encrypt takes IN and OUT \(or IN -o OUT\), not 3 files", "encrypt", src, out, out)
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

    def test_json_documents_share_one_vocabulary(self):
        src = self.write("in", os.urandom(CHUNK))
        enc = json.loads(self.ok("encrypt", "--json", src, self.path("enc")).stdout)
        info = json.loads(self.ok("inspect", "--json", self.path("enc"), kms=False).stdout)
        self.assertEqual((enc["input"], enc["output"], enc["bytes"]), (src, self.path("enc"), CHUNK))
        self.assertEqual((info["input"], info["bytes"]), (self.path("enc"), os.path.getsize(self.path("enc"))))
        for doc in (enc, info):
            self.assertFalse({"file", "size"} & set(doc), doc)
        # "workers" is the number that ran: no more than there are chunks.
        src = self.write("two", os.urandom(CHUNK))
        runs = json.loads(self.ok("encrypt", "--json", "-j", "8", "--chunk-size", "64K", src, self.path("two.qvx")).stdout)
        self.assertEqual(runs["workers"], 2)
        back = json.loads(self.ok("decrypt", "--json", "-j", "8", self.path("two.qvx"), self.path("two.out")).stdout)
        self.assertEqual(back["workers"], 2)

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
        self.assertRegex(version.stdout, r"(?m)^CPU engine (aesni-pclmul-128|evp)$")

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

    def test_a_credentials_pipe_is_read_once_in_either_form(self):
        # --credentials <(...) names a pipe: what is read from it is gone.
        src = self.write("in", b"piped")
        env = {k: v for k, v in self.env.items() if not k.startswith("QVX_")}
        for n, text in enumerate([b"AKIDQVX qvx-test-secret\n",
                                  b"access_key_id = AKIDQVX\nsecret_access_key = qvx-test-secret\n"]):
            read_end, write_end = os.pipe()
            os.write(write_end, text)
            os.close(write_end)
            try:
                done = subprocess.run([qvx_test.QVX, "encrypt", *self.kms, "--credentials", "/dev/fd/%d" % read_end,
                                       src, self.path("enc%d" % n)], capture_output=True, text=True, env=env,
                                      pass_fds=(read_end,), timeout=60)
            finally:
                os.close(read_end)
            self.assertEqual(done.returncode, 0, done.stderr)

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

    def test_progress_fits_a_narrow_terminal_and_shows_syncing(self):
        src = self.write("in", os.urandom(24 << 20))
        main, terminal = pty.openpty()
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 50, 0, 0))
        command = [qvx_test.QVX, "encrypt", *self.kms, "-j", "1", src, self.path("enc")]
        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=terminal, env=self.env)
        os.close(terminal)
        seen = b""
        while True:
            try:
                got = os.read(main, 65536)
            except OSError:  # the terminal closed
                break
            if not got:
                break
            seen += got
        os.close(main)
        self.assertEqual(proc.wait(timeout=120), 0)
        text = seen.decode().replace("\x1b[K", "")
        drawn = [line for line in text.replace("\r\n", "\n").replace("\n", "\r").split("\r") if line]
        self.assertTrue(any("syncing" in line for line in drawn), drawn)
        self.assertTrue(all(len(line) < 50 for line in drawn if line.startswith("encrypt")), drawn)
        self.assertRegex(drawn[-1], r"^qvx: encrypt .*: 24.0 MiB in \d+\.\d\d s \(\d+ [KMG]iB/s\), chunked$")

    def complete(self, *words):
        """The bash completion's candidates for the last of |words|."""
        script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _qvx; printf "%s\\n" "${COMPREPLY[@]}"'
        result = subprocess.run(["bash", "-c", script, "bash", os.path.join(SOURCES, "qvx.bash"), "qvx", *words],
                                capture_output=True, text=True, check=True)
        return set(result.stdout.split())

    def test_man_page_and_completion_know_every_option_of_the_help(self):
        with open(os.path.join(SOURCES, "qvx.1")) as f:
            man = f.read().replace("\\-", "-")
        self.assertLessEqual({"encrypt", "decrypt", "verify", "inspect", "help"}, self.complete(""))
        for command in ("encrypt", "decrypt", "verify", "inspect"):
            with self.subTest(command=command):
                helped = set(re.findall(r"--[a-z][a-z-]+", self.run_bare("help", command).stdout))
                self.assertTrue(helped)
                self.assertEqual(helped - set(re.findall(r"--[a-z][a-z-]+", man)), set())
                self.assertEqual(helped - self.complete(command, "--"), set())
        self.assertEqual(self.complete("encrypt", "--format", ""), {"chunked", "ctr"})
        self.assertNotIn("--bits", self.complete("decrypt", "--"))
        if shutil.which("groff"):
            rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", os.path.join(SOURCES, "qvx.1")],
                                      capture_output=True, text=True)
            self.assertEqual(rendered.stderr, "")

    def stream(self, *args, data=b"", kms=True, stdout=subprocess.PIPE):
        """qvx with |data| on standard input, its output as bytes."""
        command = [qvx_test.QVX, args[0], *(self.kms if kms else []), *args[1:]]
        return subprocess.run(command, input=data, stdout=stdout, stderr=subprocess.PIPE, env=self.env, timeout=120)

    def test_pipes_round_trip_in_both_formats(self):
        plain = os.urandom(5 * CHUNK + 99)
        for fmt in ("chunked", "ctr"):
            for size in (0, 1, CHUNK - 16 - 4096, 5 * CHUNK + 99):
                with self.subTest(format=fmt, size=size):
                    src = self.write("in", plain[:size])
                    script = ('set -o pipefail; cat "$1" | "$2" encrypt "${@:4}" --format "$3" --chunk-size 64K -j 3 - - '
                              '| "$2" decrypt "${@:4}" - - | cmp - "$1" && echo same')
                    result = subprocess.run(["bash", "-c", script, "bash", src, qvx_test.QVX, fmt, *self.kms],
                                            capture_output=True, text=True, env=self.env, timeout=120)
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "same\n", ""))
        # What a pipe carries is the file qvx writes: each reads the other's,
        # the file with parallel workers.
        src = self.write("in", plain)
        streamed = self.stream("encrypt", "--chunk-size", "64K", "-", "-", data=plain).stdout
        self.write("streamed.qvx", streamed)
        self.ok("decrypt", "-j", "4", self.path("streamed.qvx"), self.path("back"))
        self.assertEqual(self.read("back"), plain)
        self.ok("encrypt", "--chunk-size", "64K", src, self.path("file.qvx"))
        self.assertEqual(len(self.read("file.qvx")), len(streamed))
        self.assertEqual(self.stream("decrypt", "-j", "2", self.path("file.qvx"), data=b"").stdout, plain)  # no OUT
        self.ok("verify", self.path("streamed.qvx"))
        self.stream("encrypt", "-", "-o", self.path("o.qvx"), data=plain)
        self.assertEqual(self.stream("decrypt", "-", "-", data=self.read("o.qvx")).stdout, plain)

    def test_a_damaged_stream_releases_only_verified_chunks_and_fails_at_the_end(self):
        plain = os.urandom(6 * CHUNK)
        enc = self.stream("encrypt", "--chunk-size", "64K", "-", "-", data=plain).stdout
        first_chunk_plain = CHUNK - 16 - 4096
        tampered = bytearray(enc)
        tampered[3 * CHUNK + 10] ^= 1  # inside chunk 3
        for workers in ("1", "4"):
            with self.subTest(workers=workers):
                cut = self.stream("decrypt", "-j", workers, "-", "-", data=enc[:4 * CHUNK + 100])
                self.assertEqual(cut.returncode, 6, cut.stderr)
                self.assertRegex(cut.stderr.decode(), r"^qvx: standard input is truncated inside chunk 4 ")
                self.assertEqual(cut.stdout, plain[:first_chunk_plain + 3 * (CHUNK - 16)])
                bad = self.stream("decrypt", "-j", workers, "-", "-", data=bytes(tampered))
                self.assertEqual(bad.returncode, 5, bad.stderr)
                self.assertRegex(bad.stderr.decode(), r"chunk 3 \(bytes 196608-262144\) failed authentication")
                self.assertEqual(bad.stdout, plain[:first_chunk_plain + 2 * (CHUNK - 16)])
        header_only = self.stream("decrypt", "-", "-", data=enc[:4096])
        self.assertEqual(header_only.returncode, 6, header_only.stderr)
        self.assertEqual(self.stream("decrypt", "-", "-", data=b"plain text").returncode, 3)

    def test_ciphertext_never_goes_to_a_terminal(self):
        src = self.write("in", b"secret")
        main, terminal = pty.openpty()
        try:
            refused = self.stream("encrypt", src, stdout=terminal)
            self.assertEqual(refused.returncode, 2)
            self.assertRegex(refused.stderr.decode(), r"^qvx: refusing to write ciphertext to a terminal: give OUT")
            self.ok("encrypt", src, self.path("enc"))
            shown = self.stream("decrypt", self.path("enc"), "-", stdout=terminal)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertEqual(os.read(main, 100), b"secret")
        finally:
            os.close(main)
            os.close(terminal)
        self.fails(2, r"--json writes its summary to standard output", "encrypt", "--json", src, "-")


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    for name in sorted(n for n in CliTest.__dict__ if n.startswith("test_")):
        suite.addTest(CliTest(name))
    return suite


if __name__ == "__main__":
    qvx_test.main()
