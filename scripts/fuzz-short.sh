#!/usr/bin/env bash
# Short bounded run of every fuzz target (CI): builds the clang fuzz build
# in build/fuzz and runs each target for FUZZ_SECONDS on a copy of its seed
# corpus. Fails when a target finds a crash or a broken invariant.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
# Per target: eleven targets at 15 s stay under four minutes with the build.
seconds=${FUZZ_SECONDS:-15}
dir=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRB_FUZZ=ON -DQRB_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzz_all

targets=(fuzz_str_to_int fuzz_build_comm_dcb fuzz_string_list fuzz_qrb_config
         fuzz_arq_conf fuzz_telnet fuzz_frame_reply fuzz_frame_answer fuzz_rec_stxetx
         fuzz_trans_stxetx fuzz_serve_request)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp tests/fuzz/corpus/"$t"/* "$work/$t/corpus/"
  echo "== $t (${seconds}s)"
  # A single input that runs for seconds is a hang: a finding too.
  if "$dir/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$work/$t/log" || true
  else
    failed+=("$t")
    grep -E 'invariant broken|broke a rule|ERROR|SUMMARY|Test unit written' "$work/$t/log" || tail -20 "$work/$t/log"
    # Keep what reproduces the finding.
    mkdir -p "$dir/findings/$t"
    cp "$work/$t/artifacts/"* "$dir/findings/$t/" 2>/dev/null || true
  fi
done
if ((${#failed[@]})); then
  echo "Fuzz findings in: ${failed[*]} (inputs kept in $dir/findings/)"
  exit 1
fi
echo "All fuzz targets ran without a finding."
