#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the
# benchmarks need and this machine lacks. Safe to run again: it does nothing
# when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libgoogle-glog-dev
  zlib1g-dev
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  libcpp-httplib-dev
  libopenmpi-dev openmpi-bin
  python3 python3-cryptography
  bc coreutils
  binutils
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Python package's build and test dependencies, and the test peer's
# cryptography, from PyPI for the python3 on PATH: Debian's python3-*
# packages reach only Debian's own interpreter, which need not be that one.
if ! python3 -c 'import pybind11, scikit_build_core, pytest, numpy, pyarrow, cryptography' 2>/dev/null; then
  echo "install-deps: installing python/requirements-dev.txt for $(command -v python3)"
  python3 -m pip install --quiet --disable-pip-version-check -r "$(dirname "$0")/../python/requirements-dev.txt"
fi
