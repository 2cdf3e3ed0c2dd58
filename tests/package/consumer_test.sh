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
c++ -std=c++17 "$consumer/main.cc" $flags -Wl,-rpath,"$libdir" -o "$work/consumer-pc"
"$work/consumer-pc"
