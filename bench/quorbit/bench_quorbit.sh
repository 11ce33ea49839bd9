#!/usr/bin/env bash
# Quorbit benchmark: the time of one run with an empty log and with a 50 MB
# log (appending must not cost the size of the log), and the CPU time of a
# run that waits out a 3-second time-out (the wait must not spin).
# Usage: bench/quorbit/bench_quorbit.sh [build-dir]   (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
build=${1:-$top/build/bench}
runs=${RUNS:-20}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" >/dev/null
prefix=$build/bench-install
cmake --install "$build" --prefix "$prefix" >/dev/null
shim=$(find "$build" -name libmodemshim.so | head -n 1)

work=$(mktemp -d)
sim=
cleanup() { [ -n "$sim" ] && kill "$sim" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/bin"
cp "$prefix/bin/quorbit" "$work/bin/"
ln -s "$prefix/lib" "$work/lib"
cd "$work"
"$prefix/bin/printer-sim" --link COM1 --mode fiscal --reply OK --cmd-gap 5 > sim.out &
sim=$!
for _ in $(seq 100); do grep -q ready sim.out 2>/dev/null && break; sleep 0.1; done
printf 'COM1:9600,n,8,1\r\ncmd.txt\r\nreply.txt\r\n0\r\n0\r\n' > bin/quorbit.QRB
printf 'X\r\n' > cmd.txt

now_ns() { date +%s%N; }
one_batch() {  # prints the mean wall time of one run in ms
  local t0 t1
  t0=$(now_ns)
  for _ in $(seq "$runs"); do
    LD_PRELOAD=$shim MODEMSHIM_CTS=1 bin/quorbit 2 >/dev/null || true
  done
  t1=$(now_ns)
  echo "scale=2; ($t1 - $t0) / 1000000 / $runs" | bc
}

rm -f Quorbit.Log
empty=$(RUNS=$runs one_batch)
rm -f Quorbit.Log
# 50 MB of earlier history, in log-line form.
line='COM1 - 01/01/2026 - 10:00:00:  Recebeu com sucesso: [OK 0001 0002 0003 0004 0005 0006 0007]'
{ yes "$line" || true; } | head -c 52428800 | sed "s/$/\r/" > Quorbit.Log
big=$(RUNS=$runs one_batch)
echo "run with an empty log:  ${empty} ms (mean of $runs runs; each run writes 7 log lines)"
echo "run with a 50 MB log:   ${big} ms"
echo "ratio 50 MB / empty:    $(echo "scale=2; $big / $empty" | bc)"

kill "$sim"; wait "$sim" 2>/dev/null || true; sim=
"$prefix/bin/printer-sim" --link COM1 --mode fiscal --silent > sim.out &
sim=$!
for _ in $(seq 100); do grep -q ready sim.out 2>/dev/null && break; sleep 0.1; done
TIMEFORMAT='%R %U %S'
read -r real user sys < <( { time LD_PRELOAD=$shim MODEMSHIM_CTS=1 bin/quorbit 3 >/dev/null 2>&1; } 2>&1 )
echo "3-second time-out run:  wall ${real} s, CPU ${user} s user + ${sys} s system" \
     "($(echo "scale=2; 100 * ($user + $sys) / $real" | bc) % of the wall time)"
