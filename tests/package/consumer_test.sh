#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds and runs a small
# consumer against it, once through find_package and once through pkg-config.
# Usage: consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 consumer=$2 work=$3

rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "== find_package"
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

echo "== pkg-config"
pcdir=$(dirname "$(find "$prefix" -name quorvantix_gpu.pc)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs quorvantix_gpu)
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir quorvantix_gpu)
# shellcheck disable=SC2086
c++ -std=c++17 "$consumer/main.cc" "$consumer/cpu_block.cc" "$consumer/gpu_tables.cc" $flags -Wl,-rpath,"$libdir" -o "$work/consumer-pc"
"$work/consumer-pc"

# The installed programs start from the prefix alone, before any ldconfig,
# and load the library installed beside them.
if [[ -x $prefix/bin/qvx ]]; then
  echo "== installed qvx --version"
  version=$(env -u LD_LIBRARY_PATH "$prefix/bin/qvx" --version)
  echo "$version"
  grep -q "^libquorvantix_gpu .* ($(realpath "$prefix")/" <<<"$version" ||
    { echo "the installed qvx did not load the installed library" >&2; exit 1; }
  env -u LD_LIBRARY_PATH "$prefix/bin/kms-dev-server" --version
  for f in share/man/man1/qvx.1 share/bash-completion/completions/qvx; do
    [[ -s $prefix/$f ]] || { echo "not installed: $f" >&2; exit 1; }
  done
fi
