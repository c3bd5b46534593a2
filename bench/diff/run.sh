#!/usr/bin/env bash
# Line difference of our library against GNU diff --minimal on the same files, timed in one run.
set -euo pipefail
build="$1"
shift
exec "$build/bench/diff/bench-diff" --gnu-diff "$(command -v diff)" "$@"
