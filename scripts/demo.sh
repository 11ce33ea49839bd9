#!/usr/bin/env bash
# The main job on simulated printers, no hardware needed: builds and installs
# everything, then has Quorbit relay a command to a simulated fiscal printer
# and to a simulated check printer, and shows the reply files and the log.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$top/build/demo
prefix=$top/build/demo-install
work=$top/build/demo-run

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null
shim=$(find "$build" -name libmodemshim.so | head -n 1)

rm -rf "$work" && mkdir -p "$work"
cd "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# Quorbit's texts are Windows-1252; show them in this terminal's UTF-8.
show() { echo "--- $1"; iconv -f WINDOWS-1252 -t UTF-8 "$1"; }
start_sim() {  # link, args...: starts a simulator and waits for its link
  local link=$1; shift
  "$prefix/bin/printer-sim" --link "$link" "$@" > "$link.sim" &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$link.sim" 2>/dev/null && return; sleep 0.1; done
  echo "simulator on $link did not start" >&2; exit 1
}

echo "== Quorbit, fiscal printer (serial route) on a simulated printer at ./COM1"
start_sim COM1 --mode fiscal --reply 'OK 0001 FECHADO' --delay 200 --split 5 --gap 50
printf 'COM1:9600,e,8,1\r\ncmd.txt\r\nreply.txt\r\n1\r\n0\r\n' > "$prefix/bin/quorbit.QRB"
printf 'ABRE CUPOM\r\n' > cmd.txt
# ptys have no modem lines: the test shim gives this one CTS.
set +e
LD_PRELOAD=$shim MODEMSHIM_CTS=1 "$prefix/bin/quorbit" 3; code=$?
set -e
echo; echo "exit code: $code"; show reply.txt

echo; echo "== Quorbit, check printer (driver route through libdralixser) at ./COM2"
start_sim COM2 --mode check --reply ' 000 CHEQUE IMPRESSO'
printf 'COM2:9600,n,8,1\r\ncmd.txt\r\nreply.txt\r\n1\r\n1\r\n' > "$prefix/bin/quorbit.QRB"
printf '!0001\r\n' > cmd.txt
set +e
"$prefix/bin/quorbit" 3; code=$?
set -e
echo; echo "exit code: $code"; show reply.txt

echo; echo "== Quorbit.Log"; show Quorbit.Log
if [ -x "$top/scripts/demo-dralixd.sh" ]; then
  echo; "$top/scripts/demo-dralixd.sh" "$prefix" "$work"
fi
