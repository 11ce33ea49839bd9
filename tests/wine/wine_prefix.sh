#!/bin/sh
# Private Wine prefix for the Windows tests: "start STATE" creates one in a
# temp folder, starts a persistent wineserver for it and writes the prefix's
# path to STATE; "stop STATE" ends that wineserver and removes the prefix.
set -eu

action=$1
state=$2
tmp=${TMPDIR:-/tmp}

# Never the user's own ~/.wine, no windows, no Mono/Gecko installers, no
# desktop menu entries in $HOME, and no Wine chatter in the logs.
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
# The prefix's regional settings are United States English whatever the
# machine's locale, so that the tests know its date and time separators.
export LC_ALL=C
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# How long the server may take to end once told to (seconds).
stop_wait=30

stop() {
    [ -f "$state" ] || return 0
    prefix=$(cat "$state")
    if [ -n "$prefix" ] && [ -d "$prefix" ]; then
        # Debian's wine keeps the server's socket in a folder of its own under
        # the temp folder and names it in the prefix; it outlives the server.
        server_dir=
        if [ -f "$prefix/wineserver" ]; then
            name=$(cat "$prefix/wineserver")
            case $name in
            wine-??????) server_dir=$tmp/$name ;;
            esac
        fi
        WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
        # The socket goes when the server has ended. (Not "wineserver -w",
        # which starts a new server when none is left.)
        waited=0
        while [ -n "$server_dir" ] && ls "$server_dir"/*/socket >/dev/null 2>&1 && [ $waited -lt $stop_wait ]; do
            sleep 1
            waited=$((waited + 1))
        done
        rm -rf "$prefix"
        [ -z "$server_dir" ] || rm -rf "$server_dir"
    fi
    rm -f "$state"
}

case $action in
start)
    stop  # a prefix left behind by an interrupted run
    prefix=$(mktemp -d "$tmp/qrb-wineprefix-XXXXXX")
    export WINEPREFIX=$prefix
    log=$state.log
    # The server stays up until "stop", so that every test's wine starts in
    # well under a second. Its output must not hold the test's pipes open;
    # it is of no use either (it dumps its objects whenever a pty it holds
    # hangs up).
    wineserver -p </dev/null >/dev/null 2>&1
    if ! wineboot -i </dev/null >"$log" 2>&1; then
        cat "$log" >&2
        echo "$prefix" >"$state"
        stop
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
