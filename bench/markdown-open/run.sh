#!/usr/bin/env bash
# Opening a session of 2,000 messages with Markdown against the same messages as plain text, under Xvfb.
set -euo pipefail
build="$1"
shift
root="$(cd "$(dirname "$0")/../.." && pwd)"
exec "$root/tests/x11/run-under-x11.sh" "$build/bench/markdown-open/bench-markdown-open" "$@"
