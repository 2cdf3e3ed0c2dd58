#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs every
# test. Exits non-zero on any failure.
#
# The GPU engine's suite runs on the host backend whatever this machine's
# default backend is. Where the default is cuda, that build is made and tested
# too (its GPU tests skip, saying why, when there is no device) and the
# kernels' ptxas resource usage is printed and checked.
#
#   scripts/run-tests.sh
#   scripts/run-tests.sh --sanitize address,undefined    # host backend only
#   scripts/run-tests.sh --sanitize thread --filter Parallel   # tests matching a regex
#
# The full run also builds the Python package (python/) into build-python/
# and runs its pytest suite against the qvx and kms-dev-server just built.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
filter=()
while (($#)); do
  case $1 in
    --sanitize) sanitize=$2; shift 2 ;;
    --filter) filter=(-R "$2"); shift 2 ;;
    *) echo "run-tests: unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
jobs=$(nproc)

# skip_reasons JUNIT lists each skipped test with the reason it gave (the
# line after gtest's "Skipped"), which ctest's own summary leaves out.
skip_reasons() {
  python3 - "$1" <<'PY'
import re, sys
import xml.etree.ElementTree as ET
skipped = []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    mark = case.find("skipped")
    if mark is None:
        continue
    out = case.findtext("system-out") or ""
    found = re.search(r": Skipped\n(.+)", out)
    skipped.append((case.get("name"), found.group(1).strip() if found else mark.get("message", "")))
if skipped:
    print("skipped tests, with their reasons:")
    for name, reason in skipped:
        print("  %s: %s" % (name, reason or "no reason given"))
PY
}

# build_and_test DIR CMAKE_ARGS...
build_and_test() {
  local dir=$1; shift
  echo "== $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  local status=0 junit=$PWD/$dir/ctest-results.xml
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --output-junit "$junit" "${filter[@]}" || status=$?
  # The summary is a courtesy: it never fails the run.
  [[ -f $junit ]] && { skip_reasons "$junit" || true; }
  return "$status"
}

# python_tests builds the package with pip, as users do, into a folder of
# its own (nothing is installed into the interpreter), and runs its tests.
python_tests() {
  echo "== python"
  PIP_ROOT_USER_ACTION=ignore CMAKE_BUILD_PARALLEL_LEVEL=$jobs python3 -m pip install --quiet \
    --disable-pip-version-check --no-build-isolation --no-deps --upgrade --target build-python/site \
    -Cbuild-dir="$PWD/build-python/cmake" -Ccmake.define.QUORVANTIX_GPU_BACKEND=host ./python
  QVX=$PWD/build/tools/qvx KMS_DEV_SERVER=$PWD/build/tools/kms-dev-server PYTHONPATH=$PWD/build-python/site \
    python3 -m pytest -q -p no:cacheprovider python/tests
}

if [[ -n $sanitize ]]; then
  build_and_test "build-${sanitize//,/-}" -DQUORVANTIX_SANITIZE="$sanitize" \
    -DQUORVANTIX_GPU_BACKEND=host
  exit 0
fi

build_and_test build
if ((${#filter[@]} == 0)); then python_tests; fi
backend=$(sed -n 's/^QUORVANTIX_GPU_BACKEND:STRING=//p' build/CMakeCache.txt)
if [[ $backend == cuda ]]; then
  echo "== ptxas resource usage of the kernels"
  ctest --test-dir build -R ptxas_resources -V | sed -n 's/^[0-9]*: //p'
  build_and_test build-host -DQUORVANTIX_GPU_BACKEND=host
fi
