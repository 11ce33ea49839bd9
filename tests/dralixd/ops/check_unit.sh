#!/bin/sh
# The installed systemd unit: systemd accepts it, and its exposure rating
# is 2.0 or better (the threshold is in tenths).
set -eu
unit=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze missing: install Debian's systemd package (scripts/install-deps.sh)" >&2
  exit 1
fi
systemd-analyze verify --man=no "$unit"
systemd-analyze security --offline=yes --threshold=20 "$unit"
