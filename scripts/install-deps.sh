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
  systemd libsystemd-dev

# ser2net, the serial device server the tests put in front of simulated
# printers (each test starts its own on a loopback port). Its package starts
# and enables a service of its own that bridges ttyS0/ttyS1 to the network:
# it is kept from starting while installed, and left disabled and stopped.
if ! dpkg -s ser2net >/dev/null 2>&1; then
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  apt-get install -y --no-install-recommends ser2net || { [ "$own_policy" = 1 ] && rm -f "$policy"; exit 1; }
  [ "$own_policy" = 1 ] && rm -f "$policy"
fi
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable ser2net.service >/dev/null 2>&1 || true
  systemctl stop ser2net.service >/dev/null 2>&1 || true
fi
if command -v update-rc.d >/dev/null 2>&1 && [ -e /etc/init.d/ser2net ]; then
  update-rc.d ser2net disable >/dev/null 2>&1 || true
fi
