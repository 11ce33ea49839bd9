#!/bin/sh
# The installed systemd unit: systemd accepts it, and its exposure rating
# is 2.0 or better (the threshold is in tenths). The unit names the programs
# where the configured prefix puts them; a test install into another folder
# gives that folder as the second argument, and the check reads a copy of
# the unit that names the programs there. A fourth argument, the
# device-servers drop-in: the unit with it is verified too, and its rating
# reported.
set -eu
unit=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze missing: install Debian's systemd package (scripts/install-deps.sh)" >&2
  exit 1
fi
if [ $# -ge 3 ]; then
  configured=$2 installed=$3
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  sed "s|$configured/|$installed/|g" "$unit" > "$tmp/dralixd.service"
  unit=$tmp/dralixd.service
fi
systemd-analyze verify --man=no "$unit"
# A reload runs the check before it signals the daemon, so that a file the
# daemon would refuse fails `systemctl reload`.
reloads=$(grep '^ExecReload=' "$unit")
case $(printf '%s\n' "$reloads" | head -n 1) in
  ExecReload=*/dralixctl\ check) ;;
  *) echo "the first ExecReload is not dralixctl check: $reloads" >&2; exit 1 ;;
esac
case $(printf '%s\n' "$reloads" | tail -n 1) in
  'ExecReload=/bin/kill -HUP $MAINPID') ;;
  *) echo "the last ExecReload does not signal the daemon: $reloads" >&2; exit 1 ;;
esac
systemd-analyze security --offline=yes --threshold=20 "$unit"
if [ $# -ge 4 ]; then
  with=$(mktemp -d)
  trap 'rm -rf "${tmp:-}" "$with"' EXIT
  mkdir "$with/dralixd.service.d"
  cp "$unit" "$with/dralixd.service"
  cp "$4" "$with/dralixd.service.d/"
  systemd-analyze verify --man=no "$with/dralixd.service"
  echo "with the drop-in $(basename "$4"):"
  systemd-analyze security --offline=yes "$with/dralixd.service" | tail -n 1
fi
