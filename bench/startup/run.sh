#!/usr/bin/env bash
# Runs the start-up benchmark under Xvfb with openbox, in a fresh home. $1 is the benchmark build.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../tests/x11/run-under-x11.sh" "$build/bench/startup/bench-startup" \
  "$build/Velmora/App/velmora" "$build/bench/startup/bench-startup-peer"
