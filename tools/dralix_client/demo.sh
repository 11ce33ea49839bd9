#!/usr/bin/env bash
# Demo of dralixd on simulated check printers: starts two printer-sim check
# printers and the installed dralixd in a scratch folder, sends requests to
# them through libdralix (dralix-client and the Python module), showing each
# outcome of a request once, then stops everything and removes the queues.
# Usage: demo.sh PREFIX [WORK]   (PREFIX: where `cmake --install` put the programs)
set -euo pipefail
prefix=${1:?usage: demo.sh PREFIX [WORK]}
prefix=$(cd "$prefix" && pwd)
work=${2:-$(mktemp -d)}/dralixd
rm -rf "$work" && mkdir -p "$work"
cd "$work"
# Device paths in arq_conf.dat hold at most 32 characters: the links to the
# simulated printers go to a short folder.
links=$(mktemp -d /tmp/drxdemo-XXXXXX)

# Keys of this run only, so that the demo never meets another's queues.
key1=$(( 0x44580000 + ($$ & 0xFFFF) * 8 ))
key2=$(( key1 + 1 ))
key3=$(( key1 + 2 ))
key4=$(( key1 + 3 ))
nokey=$(( key1 + 4 ))
pids=()
daemon=
cleanup() {
  # The supervisor leads its own process group: its workers end with it.
  [ -n "$daemon" ] && kill -- "-$daemon" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ipcrm -Q "$key1" 2>/dev/null || true
  ipcrm -Q "$key2" 2>/dev/null || true
  ipcrm -Q "$key3" 2>/dev/null || true
  ipcrm -Q "$key4" 2>/dev/null || true
  rm -rf "$links"
}
trap cleanup EXIT

start_sim() {  # link, args...: a simulated check printer, once its link exists
  local link=$1; shift
  "$prefix/bin/printer-sim" --link "$links/$link" --mode check "$@" > "$link.sim" &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$link.sim" 2>/dev/null && return; sleep 0.1; done
  echo "simulator on $link did not start" >&2; exit 1
}

echo "== dralixd with three simulated check printers and one that is unplugged"
start_sim caixa1 --reply ' 000' --reply-for "'=DRALIX CH-2 V1.07"
start_sim caixa2 --reply ' 171'
# A slow printer: acknowledges at once, answers 6 s later with its command.
start_sim caixa3 --echo --delay 6000
cat > arq_conf.dat <<CONF
# name   key     device          model  speed  option
caixa1   $key1   $links/caixa1    CH2    9600
caixa2   $key2   $links/caixa2    CH2    9600   #dtroff
caixa3   $key3   $links/caixa3    CH2    9600
caixa4   $key4   $links/caixa4    CH2    9600
CONF
cat arq_conf.dat
# ptys have no modem lines: the test shim lets #dtroff clear DTR on one.
# MODEMSHIM names it, else it is looked for beside the install prefix.
shim=${MODEMSHIM:-$(find "$prefix/.." -name libmodemshim.so 2>/dev/null | head -n 1 || true)}
LD_PRELOAD=${shim:-} setsid "$prefix/sbin/dralixd" 2> dralixd.err &
daemon=$!
for _ in $(seq 100); do ipcs -q | grep -qi "$(printf '0x%08x' "$key3")" && break; sleep 0.1; done

client() { echo; echo "\$ dralix-client $*"; "$prefix/bin/dralix-client" "$@" || echo "(exit status $?)"; }
client --key "$key1" '!' --text '000001'
client --key "$key1" "'"
client --name caixa1 --conf arq_conf.dat --any-letter A --text 'echo, no printer exchange' --result 7
client --name caixa2 --conf arq_conf.dat '!' --text '000002'
client --key "$key1" X --len 0

echo; echo "== The outcomes of a request (exit status: 0 carried out, 2 in doubt, 4 not carried out, 5 no daemon)"
echo "-- in doubt: caixa3 takes the request but answers after the 1 s time-out"
client --key "$key3" C --text first --timeout 1
echo "-- withdrawn: caixa3's worker is still busy, nobody takes this one in 1 s"
client --key "$key3" C --text second --timeout 1
echo "-- no daemon: a key without a request queue"
client --key "$nokey" '!'
echo "-- a reply: caixa3 is free again (the late reply to 'first' went to a removed queue)"
client --key "$key3" C --text third --timeout 30

echo; echo "== The Python module: printer_status.py asks caixa1 for its status"
example=$prefix/share/doc/python3-dralix/examples/printer_status.py
echo "\$ printer_status.py --name caixa1 --conf arq_conf.dat"
PYTHONPATH=$prefix/lib/python3/dist-packages /usr/bin/python3 "$example" --name caixa1 --conf arq_conf.dat \
  || echo "(exit status $?)"
# The administrator's view: the file as the daemon reads it, then every
# printer's state (caixa4's device is missing: its worker fails at each
# start, and the log says so once, then once a minute with a count).
echo; echo "\$ dralixctl check"; "$prefix/bin/dralixctl" check || echo "(exit status $?)"
echo; echo "\$ dralixctl status"; "$prefix/bin/dralixctl" status || echo "(exit status $?: a printer is failing)"
echo; echo "== dralixd's standard error"; cat dralixd.err
