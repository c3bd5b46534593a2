#!/usr/bin/env bash
# A streamed 64 KB answer through the chat view model into the message list, under Xvfb.
# The chat's own diagnostic lines ("[MIRROR_DELTA] ...") are left out of the output.
set -euo pipefail
build="$1"
shift
root="$(cd "$(dirname "$0")/../.." && pwd)"
"$root/tests/x11/run-under-x11.sh" "$build/bench/list-stream/bench-list-stream" "$@" | grep -v '^\['
