#!/usr/bin/env bash
# Download, verify and unpack of a 200 MB release from a local server, against curl -o, sha256sum
# and tar -xJf of the same file in the same run. Works in the build tree, not in /tmp, so both sides
# write to the same disk.
set -euo pipefail
build="$1"
shift
work="$build/bench/update/work"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
exec "$build/bench/update/bench-update" --work "$work" "$@"
