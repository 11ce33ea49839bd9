#!/bin/sh
# The installed dralixd-watch unit: systemd accepts it as shipped and with
# an operator's drop-in naming an account; it keeps the network that the
# daemon's own unit forgoes. Arguments: the two installed units, then the
# configured and the installed prefix (as check_unit.sh takes them).
set -eu
watch_unit=$1 daemon_unit=$2 configured=$3 installed=$4
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze missing: install Debian's systemd package (scripts/install-deps.sh)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s|$configured/|$installed/|g" "$watch_unit" > "$tmp/dralixd-watch.service"
sed "s|$configured/|$installed/|g" "$daemon_unit" > "$tmp/dralixd.service"
systemd-analyze verify --man=no "$tmp/dralixd-watch.service"

# The account of the operator's choosing, in a drop-in.
mkdir "$tmp/dralixd-watch.service.d"
printf '[Service]\nDynamicUser=no\nUser=nobody\n' > "$tmp/dralixd-watch.service.d/account.conf"
systemd-analyze verify --man=no "$tmp/dralixd-watch.service"

fail() { echo "$*" >&2; exit 1; }
grep -q '^PrivateNetwork=yes$' "$tmp/dralixd.service" || fail "dralixd.service lost PrivateNetwork=yes"
! grep -Eq '^(PrivateNetwork=yes|IPAddressDeny=|RestrictAddressFamilies=none)' "$tmp/dralixd-watch.service" ||
  fail "dralixd-watch.service takes away the network its command may need"
grep -q "^ExecStart=$installed/.*/dralixctl --runtime-dir /run/dralixd watch --exec \${DRALIX_WATCH_EXEC} \$DRALIX_WATCH_OPTIONS\$" \
  "$tmp/dralixd-watch.service" || fail "dralixd-watch.service does not run dralixctl watch with the operator's command"
grep -q '^EnvironmentFile=-/etc/default/dralixd-watch$' "$tmp/dralixd-watch.service" || fail "no EnvironmentFile"
echo "dralixd-watch.service verified"
