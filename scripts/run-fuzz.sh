#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer, host GPU backend, in build-fuzz/) and runs each
# one from its seed corpus for a fixed time or number of inputs. Memory stays
# bounded: an input that takes more than 2 GiB, or asks for more in one
# allocation, is a finding, and so is one that runs longer than 25 s.
#
#   scripts/run-fuzz.sh                         # every target for 30 s (CI)
#   scripts/run-fuzz.sh --time 600 base64_fuzz  # one target for 10 minutes
#   scripts/run-fuzz.sh --runs 10000000 --procs 2 --parallel
#       # 10 M inputs per target, split over 2 processes per target, all
#       # targets at once
#
# Prints the inputs run per target. Exits non-zero when a target finds
# anything; its reproducer is in build-fuzz/findings/TARGET/ (run the target
# on that file to see it again). Without clang it says so and does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

time_limit=30 runs="" procs=1 parallel=0 targets=()
while (($#)); do
  case $1 in
    --time) time_limit=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --procs) procs=$2; shift 2 ;;
    --parallel) parallel=1; shift ;;
    -*) echo "run-fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

bash scripts/install-deps.sh
if ! command -v clang++ >/dev/null; then
  echo "run-fuzz: no clang++ on this machine; the fuzz targets need it" >&2
  exit 0
fi

all_targets=(ctr_header_fuzz ctr_mac_header_fuzz header_document_fuzz base64_fuzz chunk_geometry_fuzz
             kms_response_fuzz kms_dev_request_fuzz qvx_raw_header_fuzz qvx_settings_fuzz)
((${#targets[@]})) || targets=("${all_targets[@]}")

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANTIX_BUILD_FUZZERS=ON -DQUORVANTIX_GPU_BACKEND=host -DQUORVANTIX_BUILD_TESTS=OFF \
  -DQUORVANTIX_BUILD_BENCHMARKS=OFF -DQUORVANTIX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# Options of every run. The header targets share tests/fuzz/header.dict;
# any other NAME_fuzz takes tests/fuzz/NAME.dict when there is one.
common=(-rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=25 -print_final_stats=1
        -max_len=4096)
if [[ -n $runs ]]; then
  per_proc=$(((runs + procs - 1) / procs))
  common+=(-runs="$per_proc")
else
  common+=(-max_total_time="$time_limit")
fi

dictionary() {
  local name=${1%_fuzz}
  case $name in ctr_header|ctr_mac_header|header_document) name=header ;; esac
  [[ -f tests/fuzz/$name.dict ]] && echo "-dict=tests/fuzz/$name.dict"
  return 0
}

# run_target NAME: its processes, each with its own log, sharing one corpus.
run_target() {
  local name=$1 corpus=$build/corpus/$1 findings=$build/findings/$1/ p
  mkdir -p "$corpus" "$findings" "$build/logs"
  local seeds=tests/fuzz/seeds/$name
  [[ -d $seeds ]] || seeds=""
  local pids=()
  for ((p = 0; p < procs; p++)); do
    "$build/tests/fuzz/$name" "${common[@]}" $(dictionary "$name") -seed=$((p + 1)) \
      -artifact_prefix="$findings" "$corpus" $seeds > "$build/logs/$name.$p.log" 2>&1 &
    pids+=($!)
  done
  local status=0
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  local total=0 n
  for ((p = 0; p < procs; p++)); do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$name.$p.log" | tail -1)
    total=$((total + ${n:-0}))
  done
  if ((status)); then
    echo "run-fuzz: $name FOUND SOMETHING after $total inputs; see $build/logs/$name.*.log and $findings"
    grep -h -m3 -E 'ERROR|invariant broken|runtime error|deadly signal' "$build"/logs/"$name".*.log || true
    return 1
  fi
  echo "run-fuzz: $name ran $total inputs, no finding"
}

failed=0
if ((parallel)); then
  pids=()
  for t in "${targets[@]}"; do run_target "$t" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
else
  for t in "${targets[@]}"; do run_target "$t" || failed=1; done
fi
exit "$failed"
