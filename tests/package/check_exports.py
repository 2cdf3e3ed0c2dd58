#!/usr/bin/env python3
"""Checks the dynamic symbol table of libquorvantix_gpu.

Every line of the expected file is a demangled name (fnmatch patterns allowed,
for the [abi:cxx11] tags). Each must be exported, and nothing else may be: no
symbol of OpenSSL, libcurl, glog, nlohmann json, zlib or the C++ standard
library leaves the library. The file name and SONAME are checked too.
"""
import fnmatch
import os
import subprocess
import sys


def main():
    library, expected_file = sys.argv[1], sys.argv[2]
    failures = []

    if os.path.basename(library) != "libquorvantix_gpu.so.0.3":
        failures.append("library file is " + os.path.basename(library))
    dynamic = subprocess.run(["readelf", "-d", library], check=True,
                             capture_output=True, text=True).stdout
    if "Library soname: [libquorvantix_gpu.so.0.3]" not in dynamic:
        failures.append("SONAME is not libquorvantix_gpu.so.0.3")

    table = subprocess.run(["nm", "-D", "--defined-only", "-C", library],
                           check=True, capture_output=True, text=True).stdout
    exported = [line.split(" ", 2)[2] for line in table.splitlines()
                if line.count(" ") >= 2]
    patterns = [line.strip() for line in open(expected_file)
                if line.strip() and not line.startswith("#")]

    for pattern in patterns:
        if not any(fnmatch.fnmatchcase(name, pattern) for name in exported):
            failures.append("not exported: " + pattern)
    for name in sorted(set(exported)):
        if not any(fnmatch.fnmatchcase(name, p) for p in patterns):
            failures.append("exported but not part of the API: " + name)

    for failure in failures:
        print(failure)
    print("%d exported names checked, %d problems" % (len(patterns), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
