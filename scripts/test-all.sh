#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite
# (Wine suite included), the package test, a short soak of the daemon and a
# short run of every fuzz target, then the test suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export QRB_REQUIRE_TOOLS=1  # a test whose outside tool is missing fails here, never skips

run_suite() {  # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRB_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  # The tests wait on ptys and timers more than they compute: run more of
  # them at once than there are cores. The tests labelled "timing" need the
  # simulated printer never to stall for 100 ms; they run alone (RUN_SERIAL)
  # with a fixture that leaves them room. A failure fails the suite: no test
  # runs twice.
  ctest --test-dir "$dir" --output-on-failure -j "$((jobs * 2))" --timeout 600
}

run_suite build/test
# The Debian packages and the Windows zip, installed and used as a store
# would (root: it installs and purges packages on this machine).
if [ "$(id -u)" -eq 0 ]; then
  scripts/package-test.sh build/package build/test/win-build
else
  sudo scripts/package-test.sh build/package build/test/win-build
fi
# About a minute of the daemon under mixed faults, kills and many clients.
scripts/soak-short.sh build/test 60
# A short bounded run of every fuzz target (clang, libFuzzer).
scripts/fuzz-short.sh
run_suite build/sanitize -DQRB_SANITIZE=ON
echo "All tests passed."
