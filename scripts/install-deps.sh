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

# Daemons the tests run themselves, each on its own loopback port: ser2net,
# the serial device server put in front of simulated printers, and
# Prometheus with node_exporter (and promtool), which read dralixctl's
# metrics. Their packages start and enable services of their own (ser2net
# bridges ttyS0/ttyS1 to the network; the others listen on every address):
# they are kept from starting while installed, and left disabled and stopped.
for pkg in ser2net prometheus prometheus-node-exporter; do
  if ! dpkg -s "$pkg" >/dev/null 2>&1; then
    policy=/usr/sbin/policy-rc.d
    own_policy=0
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' >"$policy"
      chmod 755 "$policy"
      own_policy=1
    fi
    apt-get install -y --no-install-recommends "$pkg" || { [ "$own_policy" = 1 ] && rm -f "$policy"; exit 1; }
    [ "$own_policy" = 1 ] && rm -f "$policy"
  fi
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable "$pkg.service" >/dev/null 2>&1 || true
    systemctl stop "$pkg.service" >/dev/null 2>&1 || true
  fi
  if command -v update-rc.d >/dev/null 2>&1 && [ -e "/etc/init.d/$pkg" ]; then
    update-rc.d "$pkg" disable >/dev/null 2>&1 || true
  fi
done
