#!/bin/sh
# promtool checks the example alerting rules and runs their unit test.
# Usage: prometheus_rules.sh RULES TEST. Without promtool: skipped (77),
# unless QRB_REQUIRE_TOOLS=1, where a missing tool fails the test.
set -eu
rules=$1
test_file=$2
if ! command -v promtool >/dev/null 2>&1; then
  if [ "${QRB_REQUIRE_TOOLS:-0}" = 1 ]; then
    echo "promtool missing (scripts/install-deps.sh installs it), and QRB_REQUIRE_TOOLS=1" >&2
    exit 1
  fi
  echo "skipped: promtool missing (scripts/install-deps.sh installs it)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The test names the rule file by its own name, next to it.
cp "$rules" "$scratch/dralixd-alerts.yml"
cp "$test_file" "$scratch/test.yml"
promtool check rules "$scratch/dralixd-alerts.yml"
promtool test rules "$scratch/test.yml"
