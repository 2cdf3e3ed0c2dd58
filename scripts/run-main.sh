#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and runs the
# parallel round trip of a generated file (1 GiB unless --size says otherwise).
#
#   scripts/run-main.sh [--size 4G] [--workers N] [--dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target parallel_ctr_demo >/dev/null
exec build/tools/parallel_ctr_demo "$@"
