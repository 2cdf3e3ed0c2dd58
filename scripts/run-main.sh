#!/usr/bin/env bash
# The main job, a short qvx session: installs what is missing, builds the
# library and its tools, starts the development KMS on loopback, encrypts a
# generated file (1 GiB unless --size says otherwise), verifies it, decrypts
# it, compares the result with the original and shows the timings.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: scripts/run-main.sh [options]

A short qvx session against the development KMS on loopback: encrypts a file
of random data, verifies it, decrypts it, compares and shows the timings.

  --size N                 the file's size: digits with K, M or G (powers of
                           1024), such as 512M or 4G; default 1G
  -j N                     qvx workers, 1 to 1024; default: the cores
  --format chunked|ctr     the format; default chunked
  --chunk-size N           the chunk size, as --size; default 16M
  --dir DIR                where the working files go; default /tmp. It needs
                           about 3 x --size free: the data, the encrypted
                           file and the decrypted one
  -h, --help               this text
USAGE
}

die() { echo "run-main: $*" >&2; exit 2; }

# to_bytes SIZE prints SIZE in bytes, the way qvx reads sizes.
to_bytes() {
  [[ $1 =~ ^([0-9]{1,12})([KkMmGg]?)$ ]] || return 1
  local n=$((10#${BASH_REMATCH[1]})) shift=0
  case ${BASH_REMATCH[2]} in K|k) shift=10 ;; M|m) shift=20 ;; G|g) shift=30 ;; esac
  echo $((n << shift))
}

size=1G dir=/tmp jobs="" format=chunked chunk_flags=()
while (($#)); do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --size|--dir|-j|--format|--chunk-size) (($# >= 2)) || die "$1 needs a value (see --help)" ;;&
    --size) size=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --format) format=$2; shift 2 ;;
    --chunk-size) chunk_flags=(--chunk-size "$2"); shift 2 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done

# Every flag is checked before anything is installed, built or started.
bytes=$(to_bytes "$size") && ((bytes > 0)) ||
  die "--size takes a size such as 512M, 1G or 4G (digits, then K, M or G for powers of 1024), not $size"
if [[ -n $jobs ]]; then
  [[ $jobs =~ ^[0-9]+$ ]] && ((10#$jobs >= 1 && 10#$jobs <= 1024)) || die "-j takes a whole number from 1 to 1024, not $jobs"
fi
[[ $format == chunked || $format == ctr ]] || die "--format is chunked or ctr, not $format"
if ((${#chunk_flags[@]})); then
  to_bytes "${chunk_flags[1]}" >/dev/null || die "--chunk-size takes a size such as 64K or 16M, not ${chunk_flags[1]}"
fi
[[ -d $dir && -w $dir ]] || die "--dir $dir is not a folder this user can write"
need=$((3 * bytes + (64 << 20)))
free=$(($(df --output=avail -k "$dir" | tail -1) * 1024))
if ((free < need)); then
  echo "run-main: $dir has $((free >> 20)) MiB free; the session needs about $((need >> 20)) MiB" \
       "(3 x --size: the data, the encrypted file and the decrypted one). Give --dir or a smaller --size." >&2
  exit 1
fi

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
kms=(--kms-host "127.0.0.1:$port" --kms-ca "$work/ca.pem")
key=(--keyring demo-ring --key-name demo-key)
jobs_flag=()
[[ -n $jobs ]] && jobs_flag=(-j "$jobs")
echo "development KMS on 127.0.0.1:$port"

echo "generating $size ($bytes bytes) of random data"
head -c "$bytes" /dev/urandom > "$work/data"

# step NAME COMMAND...: runs it, keeps its --json summary, shows the time.
step() {
  local name=$1; shift
  local start end
  start=$(date +%s.%N)
  "$@" > "$work/$name.json"
  end=$(date +%s.%N)
  printf '  %-8s %7.2f s  %8.1f MiB/s\n' "$name" "$(echo "$end - $start" | bc)" \
    "$(echo "$bytes / 1048576 / ($end - $start)" | bc -l)"
}

echo "qvx, $format:"
step encrypt "$qvx" encrypt --json "${kms[@]}" "${key[@]}" "${jobs_flag[@]}" --format "$format" \
  "${chunk_flags[@]}" "$work/data" "$work/data.qvx"
workers=$(sed -n 's/.*"workers":\([0-9]*\).*/\1/p' "$work/encrypt.json")
if [[ $format == chunked ]]; then
  step verify "$qvx" verify --json "${kms[@]}" "${jobs_flag[@]}" "$work/data.qvx"
fi
step decrypt "$qvx" decrypt --json "${kms[@]}" "${jobs_flag[@]}" "$work/data.qvx" "$work/data.out"
step compare cmp "$work/data" "$work/data.out"
echo "  with $workers workers (of $(nproc) cores)"
"$qvx" inspect "$work/data.qvx" | head -8
echo "round trip ok: every byte restored"
