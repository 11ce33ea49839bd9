#!/usr/bin/env bash
# The short soak of dralixd for CI: about a minute of 60 simulated printers
# with mixed faults, several clients each and random worker kills. Fails on
# a reply that does not match its request, a request lost without a kill,
# a request answered 1008 or sent by a departed client that reached a
# printer, zombies, or the daemon's descriptors or memory growing.
# Usage: scripts/soak-short.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/test}
seconds=${2:-60}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRB_WERROR=ON
fi
cmake --build "$dir" -j "${JOBS:-2}" --target dralixd-soak
# Clients think 100-400 ms between requests: enough traffic to soak the
# daemon without starving a loaded two-core machine.
exec "$dir/bench/soak/dralixd-soak" --seconds "$seconds" --think 100 400
