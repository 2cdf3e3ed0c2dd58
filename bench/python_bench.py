#!/usr/bin/env python3
"""Benchmarks of the Python package, each against a baseline in the same run.

1. quorvantix.encrypt_file against `qvx encrypt` on the same file at the
   same worker count (both chunked, 16 MiB chunks; both fsync their output).
2. Reading one column of a Parquet file through quorvantix.open against
   decrypting the whole file with decrypt_file first and reading the column
   from the plaintext.

The runs of each pair alternate, and the median of --repetitions is shown.

  PYTHONPATH=build-python/site python3 bench/python_bench.py \\
      --qvx build/tools/qvx --server build/tools/kms-dev-server [--size 1G] [-j 8]
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import quorvantix

ACCESS_KEY_ID, SECRET = "AKIDBENCH", "bench-secret"


def size_arg(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1].upper()] if text[-1].upper() in units else int(text)


def start_server(path, workdir):
    creds = os.path.join(workdir, "server-credentials")
    with open(creds, "w") as f:
        f.write("%s %s\n" % (ACCESS_KEY_ID, SECRET))
    ca = os.path.join(workdir, "ca.pem")
    proc = subprocess.Popen([path, "--credentials", creds, "--key", "ring", "key", "--ca-out", ca],
                            stdout=subprocess.PIPE, text=True)
    host = re.match(r"listening on (\S+)", proc.stdout.readline()).group(1)
    return proc, host, ca


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def drop(path):
    if os.path.exists(path):
        os.unlink(path)


def compare(name, baseline, candidate, repetitions, nbytes):
    """Runs the pair alternately; returns the medians and prints the ratio of
    throughputs (candidate / baseline)."""
    times = {"baseline": [], "candidate": []}
    for _ in range(repetitions):
        times["baseline"].append(timed(baseline))
        times["candidate"].append(timed(candidate))
    b, c = statistics.median(times["baseline"]), statistics.median(times["candidate"])
    print("%-44s baseline %7.3f s (%7.1f MiB/s)   candidate %7.3f s (%7.1f MiB/s)   ratio %.2fx" % (
        name, b, nbytes / b / (1 << 20), c, nbytes / c / (1 << 20), b / c), flush=True)
    return b, c


def parquet_file(path, size):
    """A Parquet file of about size bytes: eight int64 columns, uncompressed
    random values, four row groups."""
    rows = size // (8 * 8)
    rng = np.random.default_rng(1)
    table = pa.table({"c%d" % i: rng.integers(0, 2**62, rows) for i in range(8)})
    pq.write_table(table, path, compression="none", row_group_size=rows // 4)
    return table


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--qvx", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--size", type=size_arg, default=1 << 30)
    parser.add_argument("-j", "--workers", type=int, default=8)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="python-bench-", dir=args.dir)
    proc, host, ca = start_server(args.server, workdir)
    try:
        kms = quorvantix.KmsClient("region", ACCESS_KEY_ID, SECRET, "ring", "key", host=host, ca_file=ca)
        env = dict(os.environ, QVX_ACCESS_KEY_ID=ACCESS_KEY_ID, QVX_SECRET_ACCESS_KEY=SECRET)
        plain, by_qvx, by_python = (os.path.join(workdir, n) for n in ("plain", "by-qvx", "by-python"))
        print("CPU: %s; %d cores; %d workers; %.0f MiB" % (cpu_name(), os.cpu_count(), args.workers,
                                                           args.size / (1 << 20)), flush=True)

        with open(plain, "wb") as f:
            for _ in range(args.size >> 24):
                f.write(os.urandom(1 << 24))
            f.write(os.urandom(args.size & ((1 << 24) - 1)))
        qvx = [args.qvx, "encrypt", "--kms-host", host, "--kms-ca", ca, "--keyring", "ring", "--key-name", "key",
               "-j", str(args.workers), "-q", "--force", plain, by_qvx]
        compare("encrypt_file vs qvx encrypt (chunked)",
                lambda: subprocess.run(qvx, env=env, check=True),
                lambda: quorvantix.encrypt_file(plain, by_python, kms, workers=args.workers, overwrite=True),
                args.repetitions, args.size)
        drop(by_qvx)
        drop(by_python)
        drop(plain)

        table_path, encrypted, decrypted = (os.path.join(workdir, n) for n in ("t.parquet", "t.qvx", "t.out"))
        table = parquet_file(table_path, args.size)
        quorvantix.encrypt_file(table_path, encrypted, kms, workers=args.workers)
        column = "c3"
        chunks = {}

        def whole_file_first():
            quorvantix.decrypt_file(encrypted, decrypted, kms, workers=args.workers, overwrite=True)
            assert pq.read_table(decrypted, columns=[column]).column(column).equals(table.column(column))

        def through_open():
            with quorvantix.open(encrypted, kms, workers=args.workers) as f:
                assert pq.read_table(f, columns=[column]).column(column).equals(table.column(column))
                chunks["read"], chunks["all"] = f.stats.chunks_decrypted, f.header.chunk_count

        compare("one column: open vs decrypt_file + read", whole_file_first, through_open, args.repetitions,
                os.path.getsize(table_path))
        print("quorvantix.open decrypted %d of %d chunks" % (chunks["read"], chunks["all"]))
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)


def cpu_name():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


if __name__ == "__main__":
    sys.exit(main())
