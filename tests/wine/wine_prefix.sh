#!/bin/sh
# Private Wine prefix for the Windows tests: "start STATE" creates one in a
# temp folder, starts a persistent wineserver for it and writes the prefix's
# path to STATE; "stop STATE" ends that wineserver and removes the prefix.
set -eu

action=$1
state=$2

# Never the user's own ~/.wine, no windows, no Mono/Gecko installers, no
# desktop menu entries in $HOME, and no Wine chatter in the logs.
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

stop() {
    [ -f "$state" ] || return 0
    prefix=$(cat "$state")
    if [ -n "$prefix" ] && [ -d "$prefix" ]; then
        WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
        # -k asks the server to end; wait until it has, then remove its files.
        WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1 || true
        rm -rf "$prefix"
    fi
    rm -f "$state"
}

case $action in
start)
    stop  # a prefix left behind by an interrupted run
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/qrb-wineprefix-XXXXXX")
    export WINEPREFIX=$prefix
    log=$state.log
    # The server stays up until "stop", so that every test's wine starts in
    # well under a second. Its output must not hold the test's pipes open.
    wineserver -p </dev/null >"$log" 2>&1
    if ! wineboot -i </dev/null >>"$log" 2>&1; then
        cat "$log" >&2
        WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
        rm -rf "$prefix"
        exit 1
    fi
    echo "$prefix" >"$state"
    echo "Wine prefix ready: $prefix"
    ;;
stop)
    stop
    ;;
*)
    echo "usage: $0 start|stop STATE" >&2
    exit 2
    ;;
esac
