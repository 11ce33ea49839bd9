#!/usr/bin/env bash
# Builds the Debian packages as a release would and checks them with lintian,
# checks the Windows zip, then installs the packages on this machine with
# apt-get, runs the installed daemon (not through systemd) against a
# simulated printer with the installed tools, rehearses what a store's
# operator meets (a monitoring account, a power-cycled printer, printers
# behind ser2net, a duplicate name, a refused reload, a queue key held by
# another account, a stop and a killed supervisor), purges the packages and
# checks that nothing of theirs is left but the system user.
# Run as root. Usage: package-test.sh [BUILD-DIR [WINDOWS-BUILD-DIR]]
# Every wait is bounded.
# (WINDOWS-BUILD-DIR: a cross build whose zip to check, by default the one
# the test suite made in build/test; cross-built here if it has none).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$top/${1:-build/package}
win_build=$top/${2:-build/test/win-build}
jobs=${JOBS:-$(nproc)}

step() { echo; echo "== $*"; }
fail() { echo "package-test: $*" >&2; exit 1; }
# grep -q in a pipe may end before the writer does, which pipefail then
# takes for a failure: read the whole input.
has() { grep "$@" >/dev/null; }

step "Debian packages (prefix /usr, Debian's hardening flags)"
# A fresh build folder takes them (CMake reads these variables once).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DQRB_BUILD_TESTS=OFF -DQRB_WERROR=ON
cmake --build "$build" -j "$jobs"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB)
mapfile -t debs < <(ls "$build"/packages/*.deb)
[ "${#debs[@]}" -gt 0 ] || fail "cpack made no package"
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done
echo "packages: ${packages[*]}"
for expected in dralixd quorbit printer-sim; do
  [[ " ${packages[*]} " == *" $expected "* ]] || fail "no package $expected"
done

# What each package must hold and depend on.
deb_of() { printf '%s\n' "${debs[@]}" | grep "/$1_[^/]*\.deb\$"; }
holds() {  # package, path patterns (extended regular expressions)...
  local package=$1 listing; shift
  listing=$(dpkg-deb -c "$(deb_of "$package")" | awk '{ print $6 }' | sed 's|^\.||')
  for pattern in "$@"; do
    has -xE "$pattern" <<<"$listing" || fail "package $package holds no $pattern"
  done
}
holds dralixd /usr/sbin/dralixd /usr/bin/dralixctl /usr/bin/dralix-client \
  /lib/systemd/system/dralixd.service /usr/lib/sysusers.d/dralixd.conf /etc/dralixd/arq_conf.dat \
  /usr/share/man/man8/dralixd.8.gz /usr/share/man/man8/dralixctl.8.gz \
  /usr/share/man/man5/arq_conf.dat.5.gz /usr/share/man/man1/dralix-client.1.gz
for expected in libdralix1 libdralix-dev python3-dralix; do
  [[ " ${packages[*]} " == *" $expected "* ]] || fail "no package $expected"
done
holds libdralix1 '/usr/lib/[^/]*/?libdralix\.so\.1(\.[0-9.]+)?'
holds libdralix-dev /usr/include/dralix.h '/usr/lib/[^/]*/?libdralix\.so' \
  '/usr/lib/[^/]*/?pkgconfig/dralix\.pc' /usr/share/man/man3/libdralix.3.gz
holds python3-dralix /usr/lib/python3/dist-packages/dralix/__init__.py \
  /usr/share/doc/python3-dralix/examples/printer_status.py
dpkg-deb -f "$(deb_of dralixd)" Depends | has -E '(^|, )libdralix1( |,|$)' \
  || fail "dralixd does not depend on libdralix1"
[ "$(dpkg-deb -f "$(deb_of python3-dralix)" Architecture)" = all ] || fail "python3-dralix is not Architecture: all"
dpkg-deb -f "$(deb_of python3-dralix)" Depends | has -E '(^|, )python3(,|$)' \
  || fail "python3-dralix does not depend on python3"
dpkg-deb -f "$(deb_of python3-dralix)" Depends | has -E '(^|, )libdralix1 ' \
  || fail "python3-dralix does not depend on libdralix1"

step "lintian"
# Errors and warnings fail; each warning the packages keep is justified in
# their lintian overrides (packaging/debian/PACKAGE/lintian-overrides).
lintian --fail-on error,warning --display-level ">=warning" "${debs[@]}"

step "Windows zip"
zip=$(ls "$win_build"/packages/Quorbit-*-win64.zip 2>/dev/null | head -n 1 || true)
if [ -z "$zip" ] && command -v x86_64-w64-mingw32-g++ >/dev/null; then
  cmake -DSOURCE_DIR="$top" -DBUILD_DIR="$win_build" -DINSTALL_DIR="$win_build-install" \
        -DGENERATOR=Ninja -DBUILD_NUMBER=0 -P tests/wine/cross_build.cmake
  zip=$(ls "$win_build"/packages/Quorbit-*-win64.zip | head -n 1)
fi
if [ -n "$zip" ]; then
  cmake -DZIP="$zip" -P tests/wine/check_zip.cmake
else
  echo "(no mingw-w64 compiler: zip not checked)"
fi

work=$(mktemp -d /tmp/drxpkg-XXXXXX)
chmod 755 "$work"
key=$(( 0x44500000 + ($$ & 0xFFFF) ))
# The other entries' keys: a device-server printer, a duplicate, a key held
# by another account.
key_tcp=$(( key + 0x10000 )) key_rfc=$(( key + 0x10001 )) key_dup=$(( key + 0x20000 )) key_foreign=$(( key + 0x30000 ))
pids=()
groups_left=()  # process groups of daemons run here (workers may outlive a supervisor)
daemon=
cleanup() {
  for g in "${groups_left[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for k in "$key" "$key_tcp" "$key_rfc" "$key_dup" $(( key_dup + 1 )) "$key_foreign"; do ipcrm -Q "$k" 2>/dev/null || true; done
  rm -rf "$work"
  # Never leave the packages behind on a failure.
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | has installed; then
      apt-get purge -y "${packages[@]}" >/dev/null 2>&1 || true
      break
    fi
  done
}
trap cleanup EXIT

step "install with apt-get"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y "${debs[@]}"

step "installed layout"
for f in /usr/sbin/dralixd /usr/bin/dralixctl /usr/bin/dralix-client /usr/bin/quorbit /usr/bin/printer-sim \
         /lib/systemd/system/dralixd.service /usr/lib/sysusers.d/dralixd.conf \
         /etc/dralixd/arq_conf.dat /usr/share/doc/dralixd/examples/arq_conf.dat \
         /usr/share/doc/quorbit/examples/quorbit.QRB \
         /usr/share/man/man8/dralixd.8.gz /usr/share/man/man5/arq_conf.dat.5.gz \
         /usr/share/man/man1/quorbit.1.gz /usr/share/man/man1/dralix-client.1.gz \
         /usr/share/man/man1/printer-sim.1.gz; do
  [ -e "$f" ] || fail "missing after install: $f"
done
# The letter table, generated from the command table, in both pages.
for page in /usr/share/man/man1/dralix-client.1.gz /usr/share/man/man3/libdralix.3.gz; do
  [ ! -e "$page" ] || [ "$(zcat "$page" | grep -c '(0x[0-9A-F][0-9A-F])')" -ge 40 ] \
    || fail "$page does not list the command letters"
done
[ -e /usr/share/doc/dralixd/examples/device-servers.conf ] || fail "missing after install: the device-servers drop-in"

step "the unit as shipped (closed) and with the device-servers drop-in"
systemd-analyze verify --man=no /lib/systemd/system/dralixd.service || fail "systemd-analyze verify refuses the unit"
systemd-analyze security --offline=yes --threshold=20 /lib/systemd/system/dralixd.service | tail -n 1 \
  || fail "the unit as shipped rates above 2.0"
dropin_dir=$(mktemp -d)
mkdir "$dropin_dir/dralixd.service.d"
cp /lib/systemd/system/dralixd.service "$dropin_dir/"
cp /usr/share/doc/dralixd/examples/device-servers.conf "$dropin_dir/dralixd.service.d/"
systemd-analyze verify --man=no "$dropin_dir/dralixd.service" || fail "systemd-analyze verify refuses the unit with the drop-in"
echo "with the device-servers drop-in:"
systemd-analyze security --offline=yes "$dropin_dir/dralixd.service" | tail -n 1
rm "$dropin_dir/dralixd.service.d/device-servers.conf"
sim_dropin=/usr/share/doc/printer-sim/examples/printer-sim.conf
[ -e "$sim_dropin" ] || fail "missing after install: the drop-in for simulated printers"
cp "$sim_dropin" "$dropin_dir/dralixd.service.d/"
systemd-analyze verify --man=no "$dropin_dir/dralixd.service" || fail "systemd-analyze verify refuses the unit with the printer-sim drop-in"
has -x 'DeviceAllow=char-pts rw' "$sim_dropin" || fail "the printer-sim drop-in does not allow ptys"
rm -rf "$dropin_dir"

shim=$(dpkg -L printer-sim | grep '/libmodemshim\.so$') || fail "printer-sim holds no modem-line shim"
# Quorbit binds its driver library through the loader's own folders.
! readelf -d /usr/bin/quorbit | has -E 'RUNPATH|RPATH' || fail "quorbit in /usr carries a run path"
ldd /usr/bin/quorbit | has 'libdralixser\.so\.1 => /[^ ]*/libdralixser\.so\.1 ' || fail "quorbit does not find libdralixser.so.1"
id -nG dralixd | tr ' ' '\n' | has -x dialout || fail "the system user dralixd is missing or not in dialout"
dpkg-query -W -f='${Conffiles}\n' dralixd | has ' /etc/dralixd/arq_conf.dat ' \
  || fail "arq_conf.dat is not a conffile"
! grep -Ev '^[[:space:]]*(#|$)' /etc/dralixd/arq_conf.dat || fail "the shipped arq_conf.dat names a printer"
[ ! -e /etc/systemd/system/multi-user.target.wants/dralixd.service ] || fail "dralixd.service enabled on install"
grep -qx 'ExecStart=/usr/sbin/dralixd' /lib/systemd/system/dralixd.service || fail "the unit does not start /usr/sbin/dralixd"
printer-sim --version | has -x 'printer-sim [0-9.]*' || fail "printer-sim --version"
dralix-client --version | has -x 'dralix-client [0-9.]*' || fail "dralix-client --version"
dralixctl --version | has -x 'dralixctl [0-9.]*' || fail "dralixctl --version"
/usr/sbin/dralixd --version | has -x 'dralixd [0-9.]*' || fail "dralixd --version"
code=0; /usr/sbin/dralixd --bogus 2>/dev/null || code=$?
[ "$code" -eq 2 ] || fail "dralixd with an unknown argument exits $code, not 2"
[ -f /usr/share/doc/dralixd/copyright ] && has -x 'License: Expat' </usr/share/doc/dralixd/copyright \
  || fail "the copyright file does not give the MIT (Expat) licence"

declare -A sim_pid
start_sim() {  # link, args...: a simulated printer whose pty the service's group may open
  local link=$1; shift
  printer-sim --link "$work/$link" --group dralixd --pty-mode 0660 "$@" > "$work/$link.sim" 2>&1 &
  pids+=($!)
  sim_pid[$link]=$!
  for _ in $(seq 300); do grep -q ready "$work/$link.sim" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$work/$link.sim" 2>/dev/null || fail "simulator on $link did not start: $(cat "$work/$link.sim")"
  # As printer-sim(1) says: the pty is the service group's, 0660.
  [ "$(stat -L -c '%G %a' "$work/$link")" = "dralixd 660" ] || fail "the pty of $link: $(stat -L -c '%U %G %a' "$work/$link")"
}
stop_sim() {  # link: the printer switched off (its link goes with it)
  local pid=${sim_pid[$1]}
  kill "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null || fail "simulator on $1 did not stop"
  wait "$pid" 2>/dev/null || true
}

step "the installed daemon, run as its unit runs it, on a simulated check printer"
chown dralixd:dralixd "$work"
start_sim caixa1 --mode check --reply ' 000'
mkdir "$work/conf"
cp /etc/dralixd/arq_conf.dat "$work/conf/"
echo "caixa1 $key $work/caixa1 CH2 9600" >> "$work/conf/arq_conf.dat"
conf=$work/conf/arq_conf.dat
unit=/lib/systemd/system/dralixd.service
for line in 'ExecStartPre=/usr/bin/dralixctl check' 'ExecStart=/usr/sbin/dralixd' \
            'User=dralixd' 'SupplementaryGroups=dialout' 'RuntimeDirectory=dralixd' \
            'Environment=DRALIX_QUEUE_ACCESS=group'; do
  grep -qx "$line" "$unit" || fail "the unit lacks: $line"
done
# What systemd would do: the unit's check first, then the daemon as the
# service's user with its supplementary group, the unit's environment and
# a runtime folder of its own (/run/dralixd under systemd).
mkdir -m 755 "$work/run"
chown dralixd:dralixd "$work/run"
as_service() { setpriv --reuid=dralixd --regid=dralixd --groups=dialout "$@"; }
(cd "$work/conf" && as_service /usr/bin/dralixctl check) || fail "dralixctl check refuses the configuration"
start_daemon() {  # conf folder, runtime folder, log: the daemon as the unit starts it; sets $daemon
  (cd "$1" && exec setsid env DRALIX_QUEUE_ACCESS=group RUNTIME_DIRECTORY="$2" \
     setpriv --reuid=dralixd --regid=dralixd --groups=dialout /usr/sbin/dralixd 2> "$3") &
  daemon=$!
  groups_left+=("$daemon")
}
hex_key() { printf '0x%08x' "$1"; }
wait_queue() {  # key, log: the daemon's queue of that key exists (30 s at most)
  for _ in $(seq 300); do ipcs -q | has -i "$(hex_key "$1")" && return; sleep 0.1; done
  fail "no queue of key $1 (daemon: $(cat "$2"))"
}
# Processes of a daemon run: its process group (workers stay in it).
left_of() { pgrep -g "$1" 2>/dev/null | tr '\n' ' ' || true; }
start_daemon "$work/conf" "$work/run" "$work/dralixd.err"
qkey=$(hex_key "$key")
wait_queue "$key" "$work/dralixd.err"
# The unit's setting: the queue is the service's group's alone.
perms=$(ipcs -q | awk -v k="$qkey" 'tolower($1) == k { print $3, $4 }')
[ "$perms" = "dralixd 660" ] || fail "request queue owner and mode: '$perms', not 'dralixd 660'"

# A client account: nobody, in group dralixd as the README asks of clients.
as_client() { setpriv --reuid=nobody --regid=nogroup --groups=dralixd "$@"; }
out=$(cd / && as_client dralix-client --name caixa1 --conf "$conf" --timeout 60 '!' --text 000001) \
  || fail "dralix-client: no answer (daemon: $(cat "$work/dralixd.err"))"
echo "$out"
grep -q '^result_code 0' <<<"$out" || fail "unexpected reply"
# Outside the group the system refuses it the queue (exit status 1).
code=0
refused=$(cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups \
      dralix-client --name caixa1 --conf "$conf" --timeout 5 '!' 2>&1) || code=$?
[ "$code" -eq 1 ] && has 'Permission denied' <<<"$refused" && has 'join group dralixd' <<<"$refused" \
  || fail "a client outside group dralixd was not refused the queue, naming the group (exit $code): $refused"
code=0
(cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import dralix, sys
try:
    dralix.Client(name="caixa1", conf_file=sys.argv[1])
except PermissionError as e:
    sys.exit(0 if "join group dralixd" in str(e) else 2)
sys.exit(1)' "$conf") || code=$?
[ "$code" -eq 0 ] || fail "the Python module outside group dralixd: no PermissionError naming the group ($code)"

if [[ " ${packages[*]} " == *" python3-dralix "* ]]; then
  step "the installed Python module, with Debian's python3"
  example=/usr/share/doc/python3-dralix/examples/printer_status.py
  [ -f "$example" ] || fail "missing after install: $example"
  out=$(cd / && as_client /usr/bin/python3 "$example" --name caixa1 --conf "$conf" --timeout 60) \
    || fail "the Python example got no answer (daemon: $(cat "$work/dralixd.err"))"
  echo "$out"
  [ "$out" = "status 0: ok" ] || fail "unexpected reply from the Python example: $out"
  (cd / && /usr/bin/python3 -c 'import dralix, sys; sys.exit(dralix.__file__.startswith("/usr/lib/python3/dist-packages/") is False)') \
    || fail "python3 does not import the installed dralix"
fi

step "the installed dralixctl on the running daemon"
status=$(cd "$work/conf" && RUNTIME_DIRECTORY="$work/run" dralixctl status) \
  || fail "dralixctl status failed"
echo "$status"
has -x "dralixd running, supervisor $daemon" <<<"$status" || fail "dralixctl status does not see the supervisor"
has -E '^caixa1[[:space:]].*serving' <<<"$status" || fail "dralixctl status does not show caixa1 serving"
json=$(dralixctl -C "$work/conf" --runtime-dir "$work/run" status --json) || fail "dralixctl status --json failed"
/usr/bin/python3 -c '
import json, sys
s = json.loads(sys.stdin.read())
p = s["printers"]
sys.exit(not (s["running"] and len(p) == 1 and p[0]["name"] == "caixa1" and p[0]["state"] == "serving"))' <<<"$json" \
  || fail "dralixctl status --json: $json"

# Exit status as monitoring expects: 0 all serving, 1 a printer failing.
code=0
(cd "$work/conf" && RUNTIME_DIRECTORY="$work/run" dralixctl status >/dev/null) || code=$?
[ "$code" -eq 0 ] || fail "dralixctl status exits $code with every printer serving"
mv "$work/caixa1" "$work/caixa1.away"  # the adapter unplugged
code=0
(cd "$work/conf" && RUNTIME_DIRECTORY="$work/run" dralixctl status >/dev/null) || code=$?
[ "$code" -eq 1 ] || fail "dralixctl status exits $code with a printer failing"
mv "$work/caixa1.away" "$work/caixa1"

# --- A store's rehearsal on the running daemon -----------------------------

as_monitor() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
request() {  # name, command...: one request as the client account, bounded
  local name=$1; shift
  (cd / && as_client timeout 120 dralix-client --name "$name" --conf "$conf" --timeout 60 "$@")
}
status_of() {  # runner, extra args...: dralixctl status of the test daemon; its output, then "exit N"
  local run=$1 code=0 out; shift
  out=$(cd / && $run timeout 60 dralixctl -C "$work/conf" --runtime-dir "$work/run" status "$@" 2>&1) || code=$?
  printf '%s\nexit %d\n' "$out" "$code"
}
# The unit's ExecReload lines, in order, as systemd runs them for the
# service: its account, its environment, its working folder, $MAINPID.
run_reload() {
  local line cmd
  local -a words
  grep -q '^ExecReload=' "$unit" || fail "the unit has no ExecReload"
  while IFS= read -r line; do
    cmd=${line#ExecReload=}
    while [[ $cmd == [-@:+!]* ]]; do cmd=${cmd:1}; done
    cmd=${cmd//\$\{MAINPID\}/$daemon}
    cmd=${cmd//\$MAINPID/$daemon}
    read -r -a words <<<"$cmd"
    (cd "$work/conf" && env DRALIX_QUEUE_ACCESS=group RUNTIME_DIRECTORY="$work/run" MAINPID="$daemon" \
       timeout 60 setpriv --reuid=dralixd --regid=dralixd --groups=dialout "${words[@]}") || return 1
  done < <(grep '^ExecReload=' "$unit")
}

if step "a monitoring account outside group dralixd reads a true status"; then
  mon=$(status_of as_monitor)
  echo "$mon"
  has -x 'exit 0' <<<"$mon" && has -x "dralixd running, supervisor $daemon" <<<"$mon" \
    && has -E '^caixa1[[:space:]].*serving' <<<"$mon" \
    || fail "a monitoring account outside group dralixd is not told the truth"
fi

if step "a printer power-cycled between requests: the next request is served"; then
  stop_sim caixa1
  start_sim caixa1 --mode check --reply ' 000'
  out=$(request caixa1 '!' --text 000001) || fail "no answer after the power cycle: $out"
  echo "$out"
  has '^result_code 0' <<<"$out" || fail "the first request after the power cycle was not served: $out"
fi

step "printers behind ser2net, added by the unit's reload, are served"
start_sim ser1 --mode check --reply ' 000'
start_sim ser2 --mode check --reply ' 000'
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
tcp_port=$(free_port) rfc_port=$(free_port)
printf '%s\n' "connection: &tcp1" "  accepter: tcp,127.0.0.1,$tcp_port" \
  "  connector: serialdev,$work/ser1,9600n81,local" "  options:" "    kickolduser: false" \
  "connection: &rfc1" "  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc_port" \
  "  connector: serialdev,$work/ser2,9600n81,local" "  options:" "    kickolduser: false" > "$work/ser2net.yaml"
ser2net -u -n -P "$work/ser2net.pid" -c "$work/ser2net.yaml" > "$work/ser2net.out" 2>&1 &
pids+=($!)
listening() { ss -ltn | has -E "127\.0\.0\.1:$1 "; }
for _ in $(seq 200); do listening "$tcp_port" && listening "$rfc_port" && break; sleep 0.1; done
listening "$tcp_port" && listening "$rfc_port" || fail "ser2net does not listen ($(cat "$work/ser2net.out"))"
echo "caixa2 $key_tcp tcp://127.0.0.1:$tcp_port CH2 9600" >> "$conf"
echo "caixa4 $key_rfc rfc2217://127.0.0.1:$rfc_port CH2 9600" >> "$conf"
run_reload || fail "the reload that adds the device-server printers failed (daemon: $(cat "$work/dralixd.err"))"
wait_queue "$key_tcp" "$work/dralixd.err"
wait_queue "$key_rfc" "$work/dralixd.err"
for name in caixa2 caixa4; do
  out=$(request "$name" '!' --text 000001) || fail "$name behind ser2net: no answer: $out (daemon: $(cat "$work/dralixd.err"))"
  has '^result_code 0' <<<"$out" || fail "$name behind ser2net: $out"
done
echo "caixa2 (tcp://) and caixa4 (rfc2217://) served"

if step "device-server printers shown serving by dralixctl status"; then
  st=$(status_of env)
  echo "$st"
  has -x 'exit 0' <<<"$st" && has -E '^caixa2[[:space:]].*serving' <<<"$st" \
    && has -E '^caixa4[[:space:]].*serving' <<<"$st" \
    || fail "dralixctl status does not show the device-server printers serving"
fi

step "a file the daemon refuses, at a reload: the running printers stay served"
cp "$conf" "$work/conf.good"
echo "caixa9 $(( key + 5 )) $work/caixa9 CH2 1234" >> "$conf"  # a speed no line runs at
code=0
(cd "$work/conf" && as_service /usr/bin/dralixctl check >/dev/null 2>&1) || code=$?
[ "$code" -ne 0 ] || fail "dralixctl check accepts a speed no line runs at"
reload_code=0
run_reload || reload_code=$?
echo "the unit's reload of a refused file: exit $reload_code"
sleep 1  # a signal the daemon got is handled by now; nothing may change
kill -0 "$daemon" || fail "the daemon ended at the reload of a refused file"
out=$(request caixa1 '!' --text 000001) || fail "caixa1 after a refused reload: $out"
has '^result_code 0' <<<"$out" || fail "caixa1 after a refused reload: $out"
cp "$work/conf.good" "$conf"
if step "a refused reload is reported: the unit's reload fails"; then
  [ "$reload_code" -ne 0 ] || fail "the unit's reload of a file the daemon refuses succeeded"
fi

if step "a duplicate name is refused, by dralixctl check and by the daemon"; then
  start_sim dup1 --mode check
  start_sim dup2 --mode check
  mkdir -m 755 "$work/dup" "$work/dup-run"
  chown dralixd:dralixd "$work/dup-run"
  printf 'caixa1 %d %s CH2 9600\ncaixa1 %d %s CH2 9600\n' "$key_dup" "$work/dup1" $(( key_dup + 1 )) "$work/dup2" \
    > "$work/dup/arq_conf.dat"
  code=0
  out=$(cd "$work/dup" && as_service timeout 60 /usr/bin/dralixctl check 2>&1) || code=$?
  echo "$out"
  [ "$code" -ne 0 ] && has caixa1 <<<"$out" || fail "dralixctl check does not refuse a duplicate name (exit $code)"
  running=$daemon
  start_daemon "$work/dup" "$work/dup-run" "$work/dup.err"
  for _ in $(seq 300); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$daemon" 2>/dev/null || fail "the daemon runs on a file with a duplicate name (log: $(cat "$work/dup.err"))"
  code=0
  wait "$daemon" || code=$?
  cat "$work/dup.err"
  [ "$code" -eq 1 ] || fail "the daemon on a duplicate name ended with $code, not 1"
  ! ipcs -q | has -i "$(hex_key "$key_dup")" || fail "the daemon made a queue for a duplicate name"
  daemon=$running
  stop_sim dup1
  stop_sim dup2
fi

step "a clean stop: SIGTERM to the supervisor"
kill -TERM "$daemon"
for _ in $(seq 300); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$daemon" 2>/dev/null || fail "dralixd still runs 30 s after SIGTERM"
code=0
wait "$daemon" || code=$?
[ "$code" -eq 0 ] || fail "dralixd ended with $code after SIGTERM (daemon: $(cat "$work/dralixd.err"))"
daemon=
! pgrep -u dralixd -f '(^|/)dralixd' >/dev/null || fail "a dralixd process outlived the clean stop"
# The queue stays, closed, so that nobody takes the key before the next start.
perms=$(ipcs -q | awk -v k="$qkey" 'tolower($1) == k { print $3, $4 }')
[ "$perms" = "dralixd 400" ] || fail "after the clean stop the request queue is '$perms', not 'dralixd 400'"
# A till is told at once: no daemon (exit 5) well within the request's
# time-out (generous bound: 1 s is the goal, a loaded machine is slower).
start=$(date +%s%N)
code=0
(cd / && as_client timeout 120 dralix-client --name caixa1 --conf "$conf" --timeout 60 '!' 2>/dev/null) || code=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$code" -eq 5 ] || fail "dralix-client exits $code with the daemon stopped, not 5"
echo "no daemon reported after ${elapsed_ms} ms"
[ "$elapsed_ms" -lt 30000 ] || fail "no daemon reported only after ${elapsed_ms} ms"
code=0
(cd / && as_client /usr/bin/python3 -c '
import dralix, sys
try:
    dralix.Client(name="caixa1", conf_file=sys.argv[1])
except dralix.NoDaemon:
    sys.exit(0)
sys.exit(1)' "$conf") || code=$?
[ "$code" -eq 0 ] || fail "the Python module does not raise NoDaemon with the daemon stopped"
code=0
(cd "$work/conf" && RUNTIME_DIRECTORY="$work/run" dralixctl status >/dev/null) || code=$?
[ "$code" -eq 3 ] || fail "dralixctl status exits $code with the daemon stopped, not 3"

# A key that another account's queue holds (open to all, as a careless
# program leaves it): the worker of that entry refuses the queue and waits
# for the key, and must still end with its supervisor.
foreign_queue() {
  ipcs -q | has -i "$(hex_key "$key_foreign")" && return
  as_monitor /usr/bin/python3 -c '
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
sys.exit(0 if libc.msgget(int(sys.argv[1]), 0o1666) >= 0 else 1)' "$key_foreign" \
    || fail "could not make another account's queue"
}
foreign_run() {  # name of the run: the daemon on caixa1 and on an entry whose key another account holds
  start_sim caixa3 --mode check
  rm -rf "$work/conf2" "$work/run2"
  mkdir -m 755 "$work/conf2" "$work/run2"
  chown dralixd:dralixd "$work/run2"
  printf 'caixa1 %d %s CH2 9600\ncaixa3 %d %s CH2 9600\n' "$key" "$work/caixa1" "$key_foreign" "$work/caixa3" \
    > "$work/conf2/arq_conf.dat"
  start_daemon "$work/conf2" "$work/run2" "$work/$1.err"
  wait_queue "$key" "$work/$1.err"
  # The worker of caixa3 has met the key (or had ten seconds to).
  for _ in $(seq 100); do has -i -e caixa3 -e 'fila de mensagens' "$work/$1.err" && break; sleep 0.1; done
  cat "$work/$1.err"
}
# Live processes of a daemon run: its process group (a dead supervisor not
# yet waited for does not count).
alive_of() { ps -e -o pid=,pgid=,stat= | awk -v g="$1" '$2 == g && $3 !~ /^Z/ { printf "%s ", $1 }'; }
gone_within() {  # process group, tenths of a second: true when nothing of it lives by then
  local i
  for ((i = 0; i <= $2; i++)); do
    [ -z "$(alive_of "$1")" ] && return 0
    sleep 0.1
  done
  return 1
}

if step "a key held by another account's queue, then SIGTERM: stopped within 2 s"; then
  foreign_queue
  foreign_run foreign-term
  kill -TERM "$daemon"
  gone_within "$daemon" 20 || fail "2 s after SIGTERM still running: $(alive_of "$daemon") (log: $(cat "$work/foreign-term.err"))"
  code=0
  wait "$daemon" || code=$?
  [ "$code" -eq 0 ] || fail "dralixd ended with $code after SIGTERM"
  stop_sim caixa3
fi

if step "a key held by another account's queue, then SIGKILL of the supervisor: no worker left within 1 s"; then
  foreign_queue
  foreign_run foreign-kill
  kill -KILL "$daemon"
  wait "$daemon" 2>/dev/null || true
  gone_within "$daemon" 10 || fail "1 s after the supervisor's death workers live on: $(alive_of "$daemon")"
  stop_sim caixa3
fi
ipcrm -Q "$key_foreign" 2>/dev/null || true
daemon=

step "the installed quorbit through the installed driver library"
start_sim COM2 --mode check --reply ' 000 CHEQUE'
cp /usr/bin/quorbit "$work/quorbit"
printf 'COM2:9600,n,8,1\r\ncmd.txt\r\nreply.txt\r\n0\r\n1\r\n' > "$work/quorbit.QRB"
printf '!0001\r\n' > "$work/cmd.txt"
code=0
(cd "$work" && ./quorbit 10) || code=$?
[ "$code" -eq 1 ] || fail "quorbit exit code $code (log: $(cat "$work/Quorbit.Log" 2>/dev/null))"
cat "$work/reply.txt"; echo
echo "LD_PRELOAD shim: $shim"

step "the installed quorbit on a COM link whose adapter is gone: no port, nothing sent elsewhere"
ln -s "$work/ttyUSB-gone" "$work/COM3"
printf 'COM3:9600,n,8,1\r\ncmd.txt\r\nreply3.txt\r\n0\r\n0\r\n' > "$work/quorbit.QRB"
code=0
(cd "$work" && ./quorbit 2) || code=$?
[ "$code" -eq 255 ] || fail "quorbit on a dangling COM3 link: exit $code, not 255"
tail -n 1 "$work/Quorbit.Log" | LC_ALL=C has -F "$(printf 'COM3 - ')" || fail "no log line for COM3"
tail -n 1 "$work/Quorbit.Log" | LC_ALL=C has -F "$(printf 'ERRO - N\xe3o foi possivel iniciar a comunicac\xe3o.')" \
  || fail "quorbit on a dangling COM3 link: $(tail -n 1 "$work/Quorbit.Log")"
[ ! -e "$work/ttyUSB-gone" ] && [ ! -e "$work/reply3.txt" ] || fail "quorbit on a dangling COM3 link wrote a file"

step "the installed quorbit reads /etc/quorbit/quorbit.QRB"
# None beside /usr/bin/quorbit: the system-wide file, which --help names.
[ ! -e /etc/quorbit ] || fail "/etc/quorbit exists before the test made it"
/usr/bin/quorbit --help | has -F 'Arquivo de configuracao: [/etc/quorbit/quorbit.QRB]' \
  || fail "quorbit --help does not name /etc/quorbit/quorbit.QRB"
/usr/bin/quorbit --version | has -F 'Versao: ' || fail "quorbit --version gives no version"
mkdir -p /etc/quorbit
cp /usr/share/doc/quorbit/examples/quorbit.QRB /etc/quorbit/
etc_run=$(mktemp -d)
code=0
(cd "$etc_run" && /usr/bin/quorbit 1) || code=$?
# The example names a command file that does not exist here: proof enough
# that the example was read.
has -F '/srv/host/comando.txt' "$etc_run/Quorbit.Log" || fail "quorbit did not read /etc/quorbit/quorbit.QRB (exit $code)"
rm -rf /etc/quorbit "$etc_run"

step "upgrade over itself: the operator's configuration is kept"
echo "# added by the operator" >> /etc/dralixd/arq_conf.dat
dralixd_deb=$(printf '%s\n' "${debs[@]}" | grep '/dralixd_[^/]*\.deb$')
dpkg -i "$dralixd_deb"
grep -qx '# added by the operator' /etc/dralixd/arq_conf.dat || fail "the upgrade replaced the edited arq_conf.dat"
id dralixd >/dev/null || fail "the system user went with the upgrade"

step "purge"
# What the units leave behind them: the state folder systemd makes for the
# service (with a printer disabled by hand in it) and the metrics timer's
# file in node_exporter's folder, which the collector would go on serving.
install -d -o dralixd -g dralixd -m 0700 /var/lib/dralixd
printf 'since=0\nreason=before the purge\n' > /var/lib/dralixd/caixa1.disabled
chown dralixd:dralixd /var/lib/dralixd/caixa1.disabled
textfiles=/var/lib/prometheus/node-exporter
made_textfiles=
[ -d "$textfiles" ] || { mkdir -p "$textfiles"; made_textfiles=yes; }
echo 'dralixd_up 1' > "$textfiles/dralixd.prom"
# Files (not folders) of each package, to look for afterwards.
owned=$(for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u)
apt-get purge -y "${packages[@]}"
[ ! -e /var/lib/dralixd ] || fail "left after purge: /var/lib/dralixd"
[ ! -e "$textfiles/dralixd.prom" ] || fail "left after purge: $textfiles/dralixd.prom (node_exporter would serve it)"
[ -z "$made_textfiles" ] || rmdir "$textfiles"
for p in "${packages[@]}"; do
  ! dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | has -x installed || fail "$p still installed"
  ! dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | has -x config-files || fail "$p left its conffiles"
done
left=$(while read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then echo "$f"; fi
done <<<"$owned")
[ -z "$left" ] || fail "left after purge: $left"
for d in /etc/dralixd /usr/share/doc/dralixd /usr/share/doc/quorbit /usr/lib/x86_64-linux-gnu/printer-sim \
         /usr/lib/python3/dist-packages/dralix /usr/share/doc/python3-dralix \
         /etc/systemd/system/dralixd.service /var/lib/systemd/deb-systemd-helper-enabled/dralixd.service.dsh-also; do
  [ ! -e "$d" ] || fail "left after purge: $d"
done
! ipcs -q | has -i "$qkey" || fail "the purge left the service's request queue"
# What Debian practice keeps: the system user.
getent passwd dralixd >/dev/null || fail "the system user went with the purge"
echo "package test passed"
