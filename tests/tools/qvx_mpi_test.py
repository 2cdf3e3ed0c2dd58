#!/usr/bin/env python3
"""End-to-end tests of qvx-mpi under mpirun, against qvx and the development KMS.

  qvx_mpi_test.py --qvx-mpi PATH --qvx PATH --server PATH --mpirun PATH
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import qvx_test

QVX_MPI = QVX = MPIRUN = None
CHUNK = 65536
# Ten chunks of 64 KiB and a short eleventh: split unevenly between 3 or 4 ranks.
PLAIN_SIZE = 10 * (CHUNK - 16) - 4096 + 1000
TIMEOUT = 120  # a hung rank fails the test instead of the whole suite
# In a sanitizer build the ranks run without the leak checker: Open MPI keeps
# allocations until exit in components it has unloaded by then, which no
# suppression can name. Memory errors and undefined behaviour still stop a rank.
SANITIZER_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))}


class QvxMpiTest(qvx_test.ScratchFiles, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qvx-mpi-test-")
        cls.requests = os.path.join(cls.root, "requests.log")
        cls.server = qvx_test.DevServer(cls.root, "--request-log", cls.requests)
        cls.plain = os.urandom(PLAIN_SIZE)
        cls.umask = os.umask(0o022)
        os.umask(cls.umask)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.root)
        self.env = dict(os.environ, QVX_ACCESS_KEY_ID="AKIDQVX", QVX_SECRET_ACCESS_KEY="qvx-test-secret",
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"), **SANITIZER_ENV)
        self.kms = ["--kms-host", self.server.host, "--kms-ca", self.server.ca, "--keyring", "ring",
                    "--key-name", "key"]
        self.src = self.write("in", self.plain)


    def mpi(self, ranks, *args, env=None):
        """Runs qvx-mpi on |ranks| ranks; returns the result with .codes, every rank's exit code."""
        codes_dir = tempfile.mkdtemp(dir=self.dir, prefix="codes-")
        # Each rank records its own exit code and then exits 0, so that mpirun
        # lets every rank finish instead of stopping the job at the first code.
        wrapper = ['sh', '-c', '"$@"; echo $? > "{}/$OMPI_COMM_WORLD_RANK"'.format(codes_dir), 'rank']
        command = [MPIRUN, "--allow-run-as-root", "--oversubscribe", "-n", str(ranks), *wrapper, QVX_MPI,
                   args[0], *self.kms, *args[1:]]
        result = subprocess.run(command, capture_output=True, text=True, env=env or self.env, timeout=TIMEOUT)
        by_rank = {}
        for name in os.listdir(codes_dir):
            with open(os.path.join(codes_dir, name)) as f:
                by_rank[int(name)] = f.read().strip()
        shutil.rmtree(codes_dir)
        # A rank that wrote no code was stopped by mpirun: the message says
        # which rank said what, and how mpirun itself ended.
        result.explained = "mpirun exited {}, exit codes by rank {}\n{}".format(
            result.returncode, dict(sorted(by_rank.items())), result.stderr)
        self.assertEqual(sorted(by_rank), list(range(ranks)), result.explained)
        self.assertTrue(all(code.isdigit() for code in by_rank.values()), result.explained)
        result.codes = sorted(int(code) for code in by_rank.values())
        return result

    def ok(self, ranks, *args, **kw):
        result = self.mpi(ranks, *args, **kw)
        self.assertEqual(result.codes, [0] * ranks, result.explained)
        return result

    def fails(self, ranks, code, pattern, *args, **kw):
        """Every rank exits with |code|, and one line on stderr says why."""
        result = self.mpi(ranks, *args, **kw)
        self.assertEqual(result.codes, [code] * ranks, result.explained)
        lines = [line for line in result.stderr.splitlines() if line.startswith("qvx-mpi: ")]
        self.assertEqual(len(lines), 1, result.explained)
        self.assertRegex(lines[0], "^qvx-mpi: " + pattern)
        return result

    def qvx(self, *args):
        result = subprocess.run([QVX, args[0], *self.kms, *args[1:]], capture_output=True, text=True, env=self.env,
                                timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def leftovers(self):
        return [n for n in os.listdir(self.dir) if ".qvx-" in n]

    def kms_requests(self):
        if not os.path.exists(self.requests):
            return 0
        with open(self.requests) as f:
            return sum(1 for line in f if line.startswith("POST "))

    def test_round_trips_on_one_to_four_ranks_in_both_formats(self):
        for ranks in (1, 2, 3, 4):
            for fmt in ("chunked", "ctr"):
                with self.subTest(ranks=ranks, format=fmt):
                    threads = "2" if ranks == 3 else "1"
                    self.ok(ranks, "encrypt", "-q", "--force", "--format", fmt, "--chunk-size", "64K", "-j", threads,
                            self.src, self.path("enc"))
                    self.ok(ranks, "decrypt", "-q", "--force", "-j", threads, self.path("enc"), self.path("out"))
                    self.assertEqual(self.read("out"), self.plain)
        self.assertEqual(self.leftovers(), [])

    def test_files_smaller_than_the_ranks_need_no_work_from_most(self):
        for size in (0, 1, CHUNK - 16 - 4096 + 1):
            with self.subTest(size=size):
                src = self.write("small", self.plain[:size])
                self.ok(4, "encrypt", "-q", "--force", "--chunk-size", "64K", src, self.path("enc"))
                self.ok(4, "decrypt", "-q", "--force", self.path("enc"), self.path("out"))
                self.assertEqual(self.read("out"), self.plain[:size])

    def test_qvx_and_qvx_mpi_read_each_others_files(self):
        for fmt in ("chunked", "ctr"):
            with self.subTest(format=fmt):
                by_qvx, by_mpi = self.path("qvx." + fmt), self.path("mpi." + fmt)
                self.qvx("encrypt", "-q", "--format", fmt, "--chunk-size", "64K", "-j", "3", self.src, by_qvx)
                self.ok(3, "decrypt", "-q", "--force", by_qvx, self.path("out"))
                self.assertEqual(self.read("out"), self.plain)
                self.ok(2, "encrypt", "-q", "--format", fmt, "--chunk-size", "64K", "--bits", "128",
                        "--mpi-hint", "striping_unit=65536", self.src, by_mpi)
                self.qvx("decrypt", "-q", "--force", by_mpi, self.path("out"))
                self.assertEqual(self.read("out"), self.plain)
        self.qvx("verify", "-q", self.path("mpi.chunked"))
        self.ok(4, "verify", "-q", self.path("qvx.chunked"))

    def test_a_tampered_chunk_or_a_truncated_file_leaves_no_output(self):
        self.ok(3, "encrypt", "-q", "--chunk-size", "64K", self.src, self.path("good"))
        good = bytearray(self.read("good"))
        good[9 * CHUNK + 7] ^= 1  # chunk 9: the last rank's share
        cases = [
            (5, r"rank 2: .*chunk 9 \(bytes 589824-655360\) failed authentication", bytes(good)),
            (6, r"rank 2: .* is truncated inside chunk 10", self.read("good")[:-100]),
        ]
        for code, pattern, data in cases:
            with self.subTest(code=code):
                bad = self.write("bad", data)
                self.fails(3, code, pattern, "decrypt", bad, self.path("out"))
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(self.leftovers(), [])
                self.fails(3, code, pattern, "verify", bad)

    def test_a_failure_on_one_rank_stops_every_rank_and_leaves_no_output(self):
        env = dict(self.env, QVX_MPI_TEST_FAIL_RANK="1")
        for command in (["encrypt", "--chunk-size", "64K", self.src], ["decrypt", self.write("enc", b"")]):
            with self.subTest(command=command[0]):
                if command[0] == "decrypt":
                    self.ok(2, "encrypt", "-q", "--force", "--chunk-size", "64K", self.src, self.path("enc"))
                self.fails(3, 1, r"rank 1: injected failure", *command, self.path("out"), env=env)
                self.assertFalse(os.path.exists(self.path("out")))
                self.assertEqual(self.leftovers(), [])
        # Rank 0's own failures are agreed in the same way.
        env = dict(self.env, QVX_SECRET_ACCESS_KEY="wrong")
        self.fails(4, 8, r"rank 0: the KMS at .* refused the request \(InvalidSignatureException", "encrypt",
                   self.src, self.path("out"), env=env)
        self.write("exists", b"keep")
        self.fails(2, 12, r"rank 0: .*exists \(use --force", "encrypt", self.src, self.path("exists"))
        self.assertEqual(self.read("exists"), b"keep")
        self.assertEqual(self.leftovers(), [])

    def test_a_full_disk_on_any_rank_leaves_nothing_behind(self):
        mount = self.path("tiny")
        os.mkdir(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mount],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a small tmpfs here (needs root)")
        try:
            self.fails(3, 11, r"rank \d: no space left on the device for .*tiny/out", "encrypt", "--chunk-size", "64K",
                       self.src, os.path.join(mount, "out"))
            self.assertEqual(os.listdir(mount), [])
        finally:
            subprocess.run(["umount", mount])

    def test_outputs_get_the_modes_that_qvx_gives_them(self):
        self.ok(2, "encrypt", "-q", "--chunk-size", "64K", self.src, self.path("enc"))
        self.ok(2, "decrypt", "-q", self.path("enc"), self.path("out"))
        self.assertEqual(os.stat(self.path("enc")).st_mode & 0o777, 0o644 & ~self.umask)
        self.assertEqual(os.stat(self.path("out")).st_mode & 0o777, 0o600)

    def test_one_kms_request_per_job_or_one_per_rank(self):
        for flags, expected in (([], 1), (["--kms-per-rank"], 4)):
            for command in ("encrypt", "decrypt"):
                with self.subTest(flags=flags, command=command):
                    args = (["--chunk-size", "64K", self.src, self.path("enc")] if command == "encrypt"
                            else [self.path("enc"), self.path("out")])
                    before = self.kms_requests()
                    self.ok(4, command, "-q", "--force", *flags, *args)
                    self.assertEqual(self.kms_requests() - before, expected)
        self.assertEqual(self.read("out"), self.plain)

    def test_bad_command_lines_are_refused_by_rank_0(self):
        cases = [
            (r"--mpi-hint takes KEY=VALUE, not striping_unit", ["encrypt", "--mpi-hint", "striping_unit"]),
            (r"unknown option --nope", ["verify", "--nope"]),
            (r"qvx verify takes one file, not 2 files", ["verify", self.src]),
            (r"- \(standard input or output\) is no file for MPI-IO", ["encrypt", "-"]),
            (r"-j takes a whole number from 1 to 1024", ["encrypt", "-j0", self.src]),
        ]
        for pattern, args in cases:
            with self.subTest(args=args):
                self.fails(3, 2, pattern, *args, self.path("out"))
        self.assertFalse(os.path.exists(self.path("out")))


def main():
    global QVX_MPI, QVX, MPIRUN
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvx-mpi", required=True)
    parser.add_argument("--qvx", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--mpirun", required=True)
    args, rest = parser.parse_known_args()
    QVX_MPI, QVX, MPIRUN = args.qvx_mpi, args.qvx, args.mpirun
    qvx_test.SERVER = args.server
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
