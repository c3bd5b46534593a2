#!/usr/bin/env bash
# Builds the MathJax bundle: npm ci from the lock file into WORK_DIR (kept between builds, redone
# only when the lock file changes), then esbuild into one IIFE script for the Qt 6.4 JavaScript
# engine (ES2017, no globalThis of its own).
#   build-bundle.sh SOURCE_DIR WORK_DIR OUTPUT
set -euo pipefail
src="$1"
work="$2"
out="$3"
mkdir -p "$work"
stamp="$work/node_modules/.velmora-lock"
if [ ! -f "$stamp" ] || ! cmp -s "$src/package-lock.json" "$stamp"; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$src/package-lock.json" "$stamp"
fi
cp "$src/entry.js" "$work/entry.js"
"$work/node_modules/.bin/esbuild" "$work/entry.js" --bundle --format=iife --target=es2017 --minify \
  --legal-comments=none "--banner:js=var globalThis = this;" --log-level=error --outfile="$out.tmp"
mv "$out.tmp" "$out"
