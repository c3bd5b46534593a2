#!/usr/bin/env bash
# Hostile answers shown in the message list under Xvfb, with a main-thread ping.
set -euo pipefail
build="$1"
shift
root="$(cd "$(dirname "$0")/../.." && pwd)"
exec "$root/tests/x11/run-under-x11.sh" "$build/bench/markdown-hostile/bench-markdown-hostile" "$@"
