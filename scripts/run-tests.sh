#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs every
# test. Exits non-zero on any failure.
#
#   scripts/run-tests.sh                          # the normal build, in build/
#   scripts/run-tests.sh --sanitize address,undefined
#   scripts/run-tests.sh --sanitize thread
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
while (($#)); do
  case $1 in
    --sanitize) sanitize=$2; shift 2 ;;
    *) echo "run-tests: unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh

build=build
[[ -n $sanitize ]] && build=build-${sanitize//,/-}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANTIX_SANITIZE="$sanitize" -DQUORVANTIX_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure
