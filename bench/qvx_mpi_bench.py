#!/usr/bin/env python3
"""qvx-mpi on 1, 2, 4 and 8 ranks against qvx with the same number of worker
threads, in the same run: encrypt and decrypt of one file (1 GiB by default)
in tmpfs and on disk, with the peak resident memory of each qvx process and
of each rank.

  bench/qvx_mpi_bench.py --qvx build/tools/qvx --qvx-mpi build/tools/qvx-mpi/qvx-mpi \
      --server build/tools/kms-dev-server [--size 1G] [--workers 1,2,4,8] \
      [--dirs /dev/shm,/var/tmp] [--repeat 3]

For each row: the median wall time, as qvx-mpi / qvx (mpirun's start-up
included), the same ratio of the time the command itself reports (--json
"seconds": from the header to the synced output), and the peak RSS in MiB
(qvx: the process; qvx-mpi: the largest rank).
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile


def run_measured(command, env):
    """Runs |command|; returns (wall seconds, peak RSS in KiB, stdout)."""
    import time
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    out, err = proc.stdout.read(), proc.stderr.read()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("failed ({}): {}\n{}".format(proc.returncode, " ".join(command), err))
    return wall, usage.ru_maxrss, out


def rank_wrapper(argv):
    """--rank-rss DIR -- COMMAND...: runs COMMAND as one rank and records its peak RSS."""
    out_dir, command = argv[0], argv[2:]
    pid = os.fork()
    if pid == 0:
        os.execvp(command[0], command)
    _, status, usage = os.wait4(pid, 0)
    rank = os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("PMI_RANK", "0"))
    with open(os.path.join(out_dir, "rss." + rank), "w") as f:
        f.write(str(usage.ru_maxrss))
    sys.exit(os.waitstatus_to_exitcode(status))


class DevServer:
    def __init__(self, path, workdir):
        creds = os.path.join(workdir, "server-credentials")
        with open(creds, "w") as f:
            f.write("AKIDBENCH bench-secret\n")
        self.ca = os.path.join(workdir, "ca.pem")
        self.proc = subprocess.Popen([path, "--credentials", creds, "--key", "ring", "key", "--ca-out", self.ca],
                                     stdout=subprocess.PIPE, text=True)
        match = re.match(r"listening on (\S+)", self.proc.stdout.readline())
        if not match:
            raise RuntimeError("kms-dev-server did not start")
        self.host = match.group(1)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


def parse_size(text):
    units = {"K": 10, "M": 20, "G": 30}
    return int(text[:-1]) << units[text[-1]] if text[-1] in units else int(text)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--rank-rss":
        rank_wrapper(sys.argv[2:])
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvx", default="build/tools/qvx")
    parser.add_argument("--qvx-mpi", default="build/tools/qvx-mpi/qvx-mpi")
    parser.add_argument("--server", default="build/tools/kms-dev-server")
    parser.add_argument("--mpirun", default=shutil.which("mpirun") or "mpirun")
    parser.add_argument("--size", default="1G")
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--dirs", default="/dev/shm,/var/tmp")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    size = parse_size(args.size)
    workers = [int(w) for w in args.workers.split(",")]
    env = dict(os.environ, QVX_ACCESS_KEY_ID="AKIDBENCH", QVX_SECRET_ACCESS_KEY="bench-secret")
    control = tempfile.mkdtemp(prefix="qvx-mpi-bench-")
    server = DevServer(args.server, control)
    kms = ["--kms-host", server.host, "--kms-ca", server.ca, "--keyring", "ring", "--key-name", "key"]
    with open("/proc/cpuinfo") as f:
        cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    print("CPU: {} ({} cores); file {} bytes; median of {}".format(cpu, os.cpu_count(), size, args.repeat))
    print("{:<9} {:<8} {:>3} {:>9} {:>9} {:>7} {:>9} {:>9} {:>7} {:>9} {:>9}".format(
        "dir", "command", "W", "qvx s", "mpi s", "wall", "qvx job", "mpi job", "job", "qvx MiB", "rank MiB"))
    try:
        for base in args.dirs.split(","):
            work = tempfile.mkdtemp(prefix="qvx-mpi-bench-", dir=base)
            plain = os.path.join(work, "plain")
            with open(plain, "wb") as f:
                for _ in range(size >> 20):
                    f.write(os.urandom(1 << 20))
                f.write(os.urandom(size & ((1 << 20) - 1)))
            enc, out = os.path.join(work, "enc"), os.path.join(work, "out")
            for w in workers:
                for command, io in (("encrypt", [plain, enc]), ("decrypt", [enc, out])):
                    qvx_runs, mpi_runs = [], []
                    for _ in range(args.repeat):
                        wall, rss, text = run_measured(
                            [args.qvx, command, *kms, "--json", "--force", "-j", str(w), *io], env)
                        qvx_runs.append((wall, json.loads(text)["seconds"], rss))
                        rss_dir = tempfile.mkdtemp(dir=control)
                        wall, _, text = run_measured(
                            [args.mpirun, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "-n", str(w),
                             sys.executable, os.path.abspath(__file__), "--rank-rss", rss_dir, "--",
                             args.qvx_mpi, command, *kms, "--json", "--force", "-j", "1", *io], env)
                        ranks = [int(open(os.path.join(rss_dir, n)).read()) for n in os.listdir(rss_dir)]
                        mpi_runs.append((wall, json.loads(text)["seconds"], max(ranks)))
                    q = [statistics.median(x) for x in zip(*qvx_runs)]
                    m = [statistics.median(x) for x in zip(*mpi_runs)]
                    print("{:<9} {:<8} {:>3} {:>9.3f} {:>9.3f} {:>6.2f}x {:>9.3f} {:>9.3f} {:>6.2f}x {:>9.1f} {:>9.1f}".format(
                        base, command, w, q[0], m[0], m[0] / q[0], q[1], m[1], m[1] / q[1], q[2] / 1024,
                        m[2] / 1024), flush=True)
            shutil.rmtree(work)
    finally:
        server.stop()
        shutil.rmtree(control, ignore_errors=True)


if __name__ == "__main__":
    main()
