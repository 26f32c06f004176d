#!/usr/bin/env bash
# Runs a command on an Xvfb server of its own, as xvfb-run -a does, but lets
# the server pick a free display itself (-displayfd): with many tests
# starting at once, xvfb-run's probing of lock files can hand two tests the
# same display, and a test then meets another test's server.
# Usage: on-own-xvfb.sh <command> [arguments...]
set -euo pipefail

dir=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# Local connections only; a 24-bit screen keeps exact colours exact.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
server=$!
for _ in $(seq 1 200); do
  [[ -s $dir/display ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -s $dir/display ]]; then
  echo "Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi

set +e
DISPLAY=:$(tr -d '[:space:]' <"$dir/display") "$@"
status=$?
set -e
exit $status
