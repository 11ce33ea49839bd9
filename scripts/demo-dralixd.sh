#!/usr/bin/env bash
# The dralixd part of the demo: the daemon on simulated check printers,
# driven with dralix-client. Usage: demo-dralixd.sh PREFIX WORK
set -euo pipefail
exec "$(dirname "$0")/../tools/dralix_client/demo.sh" "$@"
