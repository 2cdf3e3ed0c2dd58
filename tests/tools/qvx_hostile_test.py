#!/usr/bin/env python3
"""qvx against hostile input: crafted headers, outsized geometry, odd output
paths and signals in the middle of a run, against the development KMS.

  qvx_hostile_test.py --qvx PATH --server PATH
"""
import argparse
import json
import os
import re
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvx_test  # noqa: E402
from qvx_test import CHUNK  # noqa: E402

MAGIC = b"V3llumS3alF0rmat"


def header_text(data):
    return data[16:data.index(b"\0", 16)]


def header_of(data):
    return json.loads(header_text(data))


def with_text(data, text, region):
    """|data| with its header region replaced by |text| and zero padding."""
    head = MAGIC + text + b"\0"
    assert len(head) <= region
    return head + bytes(region - len(head)) + data[region:]


def with_members(data, region=4096, **members):
    doc = header_of(data)
    doc.update(members)
    return with_text(data, json.dumps(doc, indent=4).encode(), region)


class HostileTest(qvx_test.QvxTest):
    def setUp(self):
        super().setUp()
        self.plain = os.urandom(3 * CHUNK + 5)
        self.ok("encrypt", "--chunk-size", "64K", "-q", self.write("in", self.plain), self.path("good"))
        self.good = self.read("good")

    def qvx(self, *args, env=None, kms=True):
        # inspect takes no KMS settings.
        return super().qvx(*args, env=env, kms=kms and args[0] != "inspect")

    def peak_rss_mib(self, *args, kms=True):
        """Runs qvx in a child of its own and gives (exit code, stderr, peak RSS in MiB)."""
        command = [qvx_test.QVX, args[0], *(self.kms if kms else []), *args[1:]]
        err_path = self.path("stderr")
        with open(err_path, "w") as err, open(os.devnull, "w") as null:
            proc = subprocess.Popen(command, stdout=null, stderr=err, env=self.env)
            deadline = time.time() + 120
            while True:
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid == proc.pid:
                    break
                if time.time() > deadline:
                    proc.kill()
                    self.fail("qvx did not finish: " + " ".join(args))
                time.sleep(0.02)
        proc.returncode = os.waitstatus_to_exitcode(status)
        with open(err_path) as f:
            return proc.returncode, f.read(), usage.ru_maxrss / 1024

    # ---- headers that lie ---------------------------------------------------

    def test_members_of_the_wrong_type_or_range_are_a_damaged_header(self):
        cases = [
            ("cipher_chunk_size", 0), ("cipher_chunk_size", 0.5), ("cipher_chunk_size", 1e300),
            ("cipher_chunk_size", -1), ("cipher_chunk_size", "64K"), ("cipher_chunk_size", 2 ** 64),
            ("cipher_chunk_size", 4096 + 16), ("cipher_chunk_size", 2 ** 31),
            ("file_timestamp", -1), ("file_timestamp", 0.5), ("file_timestamp", "now"),
            ("file_timestamp", 2 ** 64),
            ("mode", 5), ("meta_data_key", 5), ("meta_data_key", None), ("iv", 5), ("iv", "AAAA"),
            ("extra", 5), ("extra", ["a"]),
        ]
        for member, value in cases:
            with self.subTest(member=member, value=value):
                bad = self.write("bad", with_members(self.good, **{member: value}))
                for args in (["inspect", bad], ["verify", bad], ["decrypt", bad, self.path("out")]):
                    self.fails(3, re.escape(bad) + ": damaged header: " + member, *args)
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(self.leftovers(), [])
        not_object = self.write("bad", with_text(self.good, b"[1, 2]", 4096))
        self.fails(3, ".*: damaged header: the text is not a JSON object", "inspect", not_object)

    def test_a_timestamp_beyond_the_calendar_is_shown_as_invalid(self):
        for value in (2 ** 63, 2 ** 64 - 1, 2 ** 62):
            with self.subTest(value=value):
                odd = self.write("odd", with_members(self.good, file_timestamp=value))
                text = self.ok("inspect", odd, kms=False).stdout
                self.assertIn("written:         invalid timestamp\n", text)
                self.assertEqual(json.loads(self.ok("inspect", "--json", odd).stdout)["file_timestamp"], value)
        odd = self.write("odd", with_members(self.good, file_timestamp=0))
        self.assertIn("written:         1970-01-01 00:00:00 UTC\n", self.ok("inspect", odd).stdout)

    def test_deep_nesting_is_read_without_recursing(self):
        deep = b"[" * 75000 + b"]" * 75000
        region = 256 << 10
        stretched = self.good[:4096] + bytes(region - 4096) + self.good[4096:]
        for member in ("extra", "other"):
            doc = dict(header_of(self.good), cipher_chunk_size=1 << 20)
            doc[member] = "@"
            text = json.dumps(doc, indent=4).encode().replace(b'"@"', deep)
            crafted = self.write("deep", with_text(stretched, text, region))
            with self.subTest(member=member):
                if member == "extra":
                    self.fails(3, ".*: damaged header: extra is not a string", "inspect", crafted)
                    self.fails(3, ".*: damaged header: extra is not a string", "verify", "--header-size", "256K",
                               crafted)
                else:
                    # A member no format defines is ignored, however deep.
                    info = json.loads(self.ok("inspect", "--json", crafted).stdout)
                    self.assertEqual(info["header_size"], region)

    # ---- geometry that costs memory ------------------------------------------

    def test_inspect_of_a_huge_sparse_file_computes_only_the_rows_it_shows(self):
        size = 2 ** 40
        huge = self.path("huge")
        with open(huge, "wb") as f:
            f.write(with_members(self.good, cipher_chunk_size=4113)[:4096])
            f.truncate(size)
        code, err, rss = self.peak_rss_mib("inspect", huge, kms=False)
        self.assertEqual(code, 0, err)
        self.assertLess(rss, 100)
        # By hand: H = 4096, C = 4113, P = 4097; T = 2^40 = 267,325,948 C + 3652.
        n = size // 4113 + 1
        last_cipher = (n - 1) * 4113
        last_plain = (n - 1) * 4097 - 4096
        plain_size = last_plain + 3652 - 16
        info = json.loads(self.ok("inspect", "--json", huge, kms=False).stdout)
        self.assertEqual(info["chunk_count"], n)
        self.assertEqual(info["plain_size"], plain_size)
        self.assertEqual([c["chunk"] for c in info["chunks"]], [0, 1, 2, n - 3, n - 2, n - 1])
        self.assertEqual(info["chunks"][0], {"chunk": 0, "cipher": [4096, 4113], "plain": [0, 1]})
        self.assertEqual(info["chunks"][1], {"chunk": 1, "cipher": [4113, 8226], "plain": [1, 4098]})
        self.assertEqual(info["chunks"][-1], {"chunk": n - 1, "cipher": [last_cipher, size],
                                              "plain": [last_plain, plain_size]})
        text = self.ok("inspect", huge, kms=False).stdout
        self.assertIn("  chunk 1: file bytes [4113, 8226), plain bytes [1, 4098)\n  chunk 2: ", text)
        self.assertIn("  ...\n  chunk {}: ".format(n - 3), text)

    def test_readers_size_buffers_by_the_file_not_by_the_header(self):
        # A 200 KB file that claims 1 GiB chunks: one chunk, the whole file.
        big_chunks = self.write("big-chunks", with_members(self.good, cipher_chunk_size=1 << 30))
        for command in (["verify"], ["decrypt", "--force", "-q"]):
            with self.subTest(command=command[0]):
                args = [*command, big_chunks] + ([self.path("out")] if command[0] == "decrypt" else [])
                code, err, rss = self.peak_rss_mib(*args)
                self.assertEqual(code, 6, err)
                self.assertRegex(err, r"big-chunks is truncated inside chunk 0 \(bytes 4096-{}\)".format(
                    len(self.good)))
                self.assertLess(rss, 200, err)
        # A sparse 4 GiB file with 256 MiB chunks and 15 workers.
        sparse = self.path("sparse")
        with open(sparse, "wb") as f:
            f.write(with_members(self.good, cipher_chunk_size=256 << 20)[:4096])
            f.truncate(4 << 30)
        code, err, rss = self.peak_rss_mib("verify", "-j", "15", sparse)
        self.assertEqual(code, 5, err)
        self.assertLess(rss, 1200, err)
        # Chunks above the documented cap are refused before anything is read.
        huge_chunks = self.write("huge-chunks", with_members(self.good, cipher_chunk_size=(1 << 30) + 1))
        self.fails(3, ".*: damaged header: cipher_chunk_size 1073741825 is larger than 1073741824", "verify",
                   huge_chunks)

    def test_a_header_size_is_checked_against_the_file_before_anything_is_allocated(self):
        self.fails(4, ".*good was written with --header-size 4096, not 1048576", "verify", "--header-size", "1M",
                   self.path("good"))
        # Padding that is not zero says nothing: the file's length decides.
        data = bytearray(self.good)
        end = data.index(b"\0", 16) + 1
        data[end:4096] = b"\xff" * (4096 - end)
        other = self.write("other-writer", bytes(data))
        for command in ("verify", "decrypt"):
            with self.subTest(command=command):
                args = [command, "--header-size", "1M", other] + ([self.path("out")] if command == "decrypt" else [])
                self.fails(4, re.escape(other) + r" \({} bytes\) is too short for a header region "
                           r"of 1048576 bytes".format(len(data)), *args)
        code, err, rss = self.peak_rss_mib("verify", "--header-size", "2G", self.path("good"))
        self.assertEqual(code, 2, err)
        self.assertRegex(err, r"^qvx: --header-size takes a size from 512 to 1G")
        self.assertLess(rss, 100)
        code, err, rss = self.peak_rss_mib("verify", "--header-size", "1G", self.path("good"))
        self.assertEqual(code, 4, err)
        self.assertLess(rss, 100)
        # Nor does a large given region on a file long enough for it: only
        # the header text is read.
        sparse = self.path("sparse")
        with open(sparse, "wb") as f:
            f.write(self.good[:4096])
            f.truncate(2 << 30)
        code, err, rss = self.peak_rss_mib("verify", "--header-size", "1G", sparse)
        self.assertEqual(code, 4, err)
        self.assertRegex(err, r"--header-size 1073741824 leaves no room in chunks of 65536 bytes")
        self.assertLess(rss, 100)
        # A writer's zero padding costs no memory of its size either.
        code, err, rss = self.peak_rss_mib("encrypt", "--format", "ctr", "--header-size", "256M", "-j", "1",
                                           self.path("in"), self.path("big-region"))
        self.assertEqual(code, 0, err)
        self.assertLess(rss, 100)
        self.assertEqual(os.path.getsize(self.path("big-region")), (256 << 20) + len(self.plain))
        os.unlink(self.path("big-region"))

    # ---- what encrypt writes can be read back --------------------------------

    def test_a_large_header_region_round_trips(self):
        extra = "x" * (100 << 10)
        for fmt, default in (("chunked", 4096), ("ctr", 262144)):
            with self.subTest(format=fmt):
                self.ok("encrypt", "--format", fmt, "--header-size", "1M", "--chunk-size", "2M", "--extra", extra,
                        "--force", "-q", self.path("in"), self.path("enc"))
                self.ok("decrypt", "--header-size", "1M", "--force", "-q", self.path("enc"), self.path("out"))
                self.assertEqual(self.read("out"), self.plain)
                info = json.loads(self.ok("inspect", "--json", self.path("enc")).stdout)
                self.assertEqual((info["extra"], info["header_size"]), (extra, 1 << 20))
                self.fails(4, ".*enc was written with --header-size 1048576, not {}".format(default), "decrypt",
                           "--force", self.path("enc"), self.path("out"))
        # A text longer than the first 256 KiB is read when the size is given.
        region = 1 << 20
        long_extra = "z" * (300 << 10)
        text = json.dumps(dict(header_of(self.good), extra=long_extra, cipher_chunk_size=2 << 20), indent=4)
        stretched = self.good[:4096] + bytes(region - 4096) + self.good[4096:]
        crafted = self.write("long", with_text(stretched, text.encode(), region))
        self.fails(4, ".*long: the header text runs past 262144 bytes: give the --header-size it was written with",
                   "inspect", crafted)
        info = json.loads(self.ok("inspect", "--json", "--header-size", "1M", crafted).stdout)
        self.assertEqual(info["extra"], long_extra)

        self.fails(2, r"--extra is not valid UTF-8", "encrypt", "--extra", "ok\udcff", self.path("in"),
                   self.path("out2"))
        self.fails(2, r"--extra does not fit in a header region of 4096 bytes", "encrypt", "--extra", "y" * 5000,
                   self.path("in"), self.path("out2"))
        self.assertFalse(os.path.exists(self.path("out2")))

    def test_a_ctr_file_read_with_another_region_size_is_refused(self):
        self.ok("encrypt", "--format", "ctr", "--header-size", "4096", "-q", self.path("in"), self.path("ctr4k"))
        self.fails(4, ".*ctr4k was written with --header-size 4096, not 262144", "decrypt", self.path("ctr4k"),
                   self.path("out"))
        self.fails(4, ".*ctr4k was written with --header-size 4096, not 8192", "decrypt", "--header-size", "8K",
                   self.path("ctr4k"), self.path("out"))
        self.assertFalse(os.path.exists(self.path("out")))
        self.ok("decrypt", "--header-size", "4096", "-q", self.path("ctr4k"), self.path("out"))
        self.assertEqual(self.read("out"), self.plain)
        self.assertIn("header region:   4096 bytes (found from the zero padding)\n",
                      self.ok("inspect", self.path("ctr4k")).stdout)
        self.fails(4, ".*ctr4k was written with --header-size 4096, not 512", "inspect", "--header-size", "512",
                   self.path("ctr4k"))

        self.ok("encrypt", "--format", "ctr", "-q", self.path("in"), self.path("ctr"))
        self.fails(4, ".*ctr was written with --header-size 262144, not 4096", "decrypt", "--header-size", "4K",
                   self.path("ctr"), self.path("out2"))
        # Another writer's padding is not zero: the size cannot be confirmed, and the default serves.
        data = bytearray(self.read("ctr"))
        end = data.index(b"\0", 16) + 1
        data[end:262144] = os.urandom(262144 - end)
        junk = self.write("junk", bytes(data))
        self.ok("decrypt", "-q", junk, self.path("out3"))
        self.assertEqual(self.read("out3"), self.plain)
        self.assertIn("header region:   262144 bytes (the default; not confirmed: the padding is not zero)\n",
                      self.ok("inspect", junk).stdout)

    # ---- a KMS that misbehaves ---------------------------------------------------

    def test_each_kind_of_kms_failure_has_its_code(self):
        cases = [
            ("html", 8, r"the KMS at {} sent an answer that is not a KMS document"),
            ("invalid-json", 8, r"the KMS at {} sent an answer that is not a KMS document"),
            ("number", 8, r"the KMS at {} sent an answer that is not a KMS document"),
            ("error-500", 8, r"the KMS at {} refused the request \("),
            ("close", 7, r"the connection to the KMS at {} broke off \(curl error \d+\)"),
            ("huge", 8, r"the KMS at {} sent an answer longer than any KMS answer"),
        ]
        for fault, code, pattern in cases:
            with self.subTest(fault=fault):
                server = qvx_test.DevServer(tempfile.mkdtemp(dir=self.dir), "--fault", fault, "--huge-mib", "1")
                try:
                    kms = ["--kms-host", server.host, "--kms-ca", server.ca]
                    self.fails(code, pattern.format(re.escape(server.host)), "encrypt", *kms, self.path("in"),
                               self.path("out"))
                    self.fails(code, pattern.format(re.escape(server.host)), "decrypt", *kms, self.path("good"),
                               self.path("out"))
                finally:
                    server.stop()
                self.assertFalse(os.path.exists(self.path("out")))

    # ---- outputs -------------------------------------------------------------

    def test_only_a_regular_file_or_a_new_name_is_written(self):
        os.mkdir(self.path("dir"))
        os.mkfifo(self.path("fifo"))
        os.symlink("/dev/null", self.path("to-null"))
        os.symlink(self.path("nowhere"), self.path("dangling"))
        refused = [self.path("dir"), self.path("fifo"), self.path("to-null"), self.path("dangling")]
        try:
            os.mknod(self.path("node"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
            refused.append(self.path("node"))
        except PermissionError:
            pass
        for out in refused:
            for force in ([], ["--force"]):
                with self.subTest(out=out, force=force):
                    result = self.fails(12, re.escape(out) + " is not a regular file", "decrypt", *force,
                                        self.path("good"), out)
                    self.assertNotIn("--force", result.stderr)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assertTrue(os.path.islink(self.path("to-null")))
        self.assertTrue(stat.S_ISCHR(os.stat(self.path("to-null")).st_mode))
        self.assertEqual(self.leftovers(), [])

        # A symlink to a regular file writes that file and stays a symlink.
        target = self.write("target", b"old")
        os.symlink(target, self.path("link"))
        self.fails(12, ".*link exists \\(use --force", "decrypt", self.path("good"), self.path("link"))
        self.ok("decrypt", "--force", "-q", self.path("good"), self.path("link"))
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertEqual(self.read("target"), self.plain)
        os.symlink(self.path("in"), self.path("link-to-in"))
        self.fails(12, ".* is the input file itself", "encrypt", "--force", self.path("in"), self.path("link-to-in"))

    def test_plaintext_is_private_and_force_keeps_the_mode(self):
        old = os.umask(0o022)
        try:
            self.ok("decrypt", "-q", self.path("good"), self.path("new"))
            self.assertEqual(stat.S_IMODE(os.stat(self.path("new")).st_mode), 0o600)
            self.ok("encrypt", "-q", self.path("in"), self.path("enc"))
            self.assertEqual(stat.S_IMODE(os.stat(self.path("enc")).st_mode), 0o644)
            existing = self.write("existing", b"")
            os.chmod(existing, 0o640)
            self.ok("decrypt", "--force", "-q", self.path("good"), existing)
            self.assertEqual(stat.S_IMODE(os.stat(existing).st_mode), 0o640)
            self.assertEqual(self.read("existing"), self.plain)
        finally:
            os.umask(old)

    # ---- signals ---------------------------------------------------------------

    def interrupted(self, sig, *args):
        """Starts qvx, sends |sig| once its temporary output has grown, and
        returns the exit code and /proc/PID/limits read while it ran."""
        command = [qvx_test.QVX, args[0], *self.kms, *args[1:]]

        def core_dumps_allowed():
            hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

        proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env,
                                preexec_fn=core_dumps_allowed)
        try:
            deadline = time.time() + 60
            while time.time() < deadline:
                temps = self.leftovers()
                if temps and os.path.getsize(self.path(temps[0])) > (8 << 20):
                    break
                self.assertIsNone(proc.poll(), "qvx ended before the signal")
                time.sleep(0.01)
            else:
                self.fail("no temporary output appeared")
            with open("/proc/{}/limits".format(proc.pid)) as f:
                limits = f.read()
            proc.send_signal(sig)
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        err = proc.stderr.read().decode()
        proc.stderr.close()
        return proc.returncode, err, limits

    def test_signals_midway_remove_the_temporary_output(self):
        sparse = self.path("sparse")
        with open(sparse, "wb") as f:
            f.truncate(64 << 30)
        # A plain CTR file of a small plaintext, stretched: decrypt reads the
        # whole stretch, taking its time.
        self.ok("encrypt", "--format", "ctr", "-q", self.path("in"), self.path("ctr"))
        with open(self.path("ctr"), "r+b") as f:
            f.truncate(64 << 30)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            for args in (["encrypt", "-j", "2", sparse, self.path("enc")],
                         ["decrypt", "-j", "2", self.path("ctr"), self.path("out")]):
                with self.subTest(signal=sig.name, command=args[0]):
                    code, err, limits = self.interrupted(sig, *args)
                    self.assertEqual(code, 128 + sig, err)
                    self.assertEqual(self.leftovers(), [])
                    self.assertFalse(os.path.exists(args[-1]))
                    self.assertRegex(limits, r"Max core file size\s+0\s+0\s")


def load_tests(loader, tests, pattern):
    # Only this file's cases: the base class's own run in qvx_test.py.
    names = [n for n in loader.getTestCaseNames(HostileTest) if n in HostileTest.__dict__]
    return unittest.TestSuite(HostileTest(n) for n in names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvx", required=True)
    parser.add_argument("--server", required=True)
    args, rest = parser.parse_known_args()
    qvx_test.QVX, qvx_test.SERVER = args.qvx, args.server
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
