#!/usr/bin/env python3
"""Compiles the kernel unit with ptxas's resource report, prints it for the
six AES kernels and fails if any kernel spills registers, uses shared memory
or uses a barrier.

  check_ptxas.py NVCC ARCH SOURCE_ROOT
"""
import re
import subprocess
import sys
import tempfile


def main():
    nvcc, arch, root = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as scratch:
        result = subprocess.run(
            [nvcc, "-std=c++17", "--extended-lambda", "-DQUORVANTIX_GPU_BACKEND_CUDA",
             "-I", root + "/include", "-I", root, "-arch=sm_" + arch, "-Xptxas", "-v",
             "-c", root + "/aes_gpu/aes_gpu.cu", "-o", scratch + "/aes_gpu.o"],
            capture_output=True, text=True)
    if result.returncode != 0:
        print(result.stderr)
        return 1

    kernels = {}
    current = None
    for line in result.stderr.splitlines():
        entry = re.search(r"Compiling entry function '(\S+)'", line)
        if entry:
            current = entry.group(1)
            kernels[current] = []
        elif current and ("spill" in line or "Used" in line or "smem" in line):
            kernels[current].append(line.replace("ptxas info    :", "").strip())

    problems = []
    for name, report in kernels.items():
        rounds = re.search(r"AES_encryptILi(\d+)", name)
        mode = "ctr" if "launch_ctr_once" in name else "ecb"
        label = "%s, %s rounds" % (mode, rounds.group(1) if rounds else "?")
        text = " ".join(report)
        print("%-16s %s" % (label + ":", text))
        spills = re.findall(r"(\d+) bytes spill (?:stores|loads)", text)
        if any(int(n) for n in spills):
            problems.append(label + " spills registers")
        smem = re.search(r"(\d+) bytes smem", text)
        if smem and int(smem.group(1)):
            problems.append(label + " uses shared memory")
        barriers = re.search(r"used (\d+) barriers", text)
        if barriers and int(barriers.group(1)):
            problems.append(label + " uses barriers")
    if len(kernels) != 6:
        problems.append("expected 6 kernels, found %d" % len(kernels))
    for p in problems:
        print("FAIL: " + p)
    print("%d kernels checked, %d problems" % (len(kernels), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
