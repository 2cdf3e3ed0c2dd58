#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and its tools,
# starts the development KMS on loopback, and writes and reads a generated
# file (1 GiB unless --size says otherwise) in the chunked CTR-GMAC format and
# in the plain CTR format, one encrypter and decrypter per core, checking
# every byte and printing the throughput of each step.
#
#   scripts/run-main.sh [--size 4G] [--workers N] [--dir DIR] [--chunk-size 16M]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target encrypted_file_demo kms-dev-server >/dev/null

work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway identity for this run only.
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
echo "development KMS on 127.0.0.1:$port"

build/tools/encrypted_file_demo --kms-host "127.0.0.1:$port" --kms-ca "$work/ca.pem" \
  --keyring demo-ring --key-name demo-key "$@"
