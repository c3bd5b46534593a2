#!/usr/bin/env bash
# Runs the program benchmark under Xvfb with openbox, in a fresh home. $1 is the benchmark build; the
# other arguments go to the benchmark (parts, --answer-mb N).
set -euo pipefail
build="$1"
shift
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../tests/x11/run-under-x11.sh" "$build/bench/app/bench-app" "$build/Velmora/App/velmora" "$@"
