#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests, the
# package checks and the demo need. Run as root (or it re-runs itself through sudo).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  cmake ninja-build g++ make \
  libgtest-dev libgmock-dev \
  clang libclang-rt-dev \
  g++-mingw-w64-x86-64 wine wine64 \
  procps bc \
  python3 pkgconf \
  dpkg-dev file lintian mandoc \
  systemd
