#!/usr/bin/env bash
# The main job, a short qvx session: installs what is missing, builds the
# library and its tools, starts the development KMS on loopback, encrypts a
# generated file (1 GiB unless --size says otherwise), verifies it, decrypts
# it, compares the result with the original and shows the timings.
#
#   scripts/run-main.sh [--size 4G] [-j N] [--dir DIR] [--format chunked|ctr]
set -euo pipefail
cd "$(dirname "$0")/.."

size=1G dir=/tmp qvx_flags=()
while (($#)); do
  case $1 in
    --size) size=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    -j|--format|--chunk-size) qvx_flags+=("$1" "$2"); shift 2 ;;
    *) echo "run-main: unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qvx kms-dev-server >/dev/null
qvx=build/tools/qvx

work=$(mktemp -d "$dir/qvx-main-XXXXXX")
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway identity for this run, handed to qvx through its environment.
export QVX_ACCESS_KEY_ID="AKIDMAINJOB"
QVX_SECRET_ACCESS_KEY=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
export QVX_SECRET_ACCESS_KEY
(umask 077 && echo "$QVX_ACCESS_KEY_ID $QVX_SECRET_ACCESS_KEY" > "$work/credentials")

build/tools/kms-dev-server --credentials "$work/credentials" --key demo-ring demo-key \
  --ca-out "$work/ca.pem" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/server.out")
[[ -n $port ]] || { echo "run-main: the development KMS did not start" >&2; exit 1; }
kms=(--kms-host "127.0.0.1:$port" --kms-ca "$work/ca.pem" --keyring demo-ring --key-name demo-key)
echo "development KMS on 127.0.0.1:$port"

bytes=$(numfmt --from=iec "$size")
echo "generating $size ($bytes bytes) of random data"
head -c "$bytes" /dev/urandom > "$work/data"

step() {
  local name=$1; shift
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  printf '  %-8s %7.2f s  %8.1f MiB/s\n' "$name" "$(echo "$end - $start" | bc)" \
    "$(echo "$bytes / 1048576 / ($end - $start)" | bc -l)"
}

echo "qvx, $(nproc) workers:"
step encrypt "$qvx" encrypt -q "${kms[@]}" "${qvx_flags[@]}" "$work/data" "$work/data.qvx"
if [[ " ${qvx_flags[*]} " != *" ctr "* ]]; then
  step verify "$qvx" verify -q "${kms[@]}" "$work/data.qvx"
fi
step decrypt "$qvx" decrypt -q "${kms[@]}" "$work/data.qvx" "$work/data.out"
step compare cmp "$work/data" "$work/data.out"
"$qvx" inspect "$work/data.qvx" | head -8
echo "round trip ok: every byte restored"
