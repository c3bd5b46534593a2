#!/usr/bin/env bash
# Token counting against @dqbd/tiktoken on the same corpus, then trimming fast path against the
# literal algorithm. $1 is the benchmark build directory.
set -euo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
npm_dir="$build/npm"
if [ ! -d "$npm_dir/node_modules/@dqbd/tiktoken" ]; then
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-audit --no-fund --loglevel=error "@dqbd/tiktoken@1.0.22" >/dev/null
fi
bench="$build/bench/tokens/bench-tokens"
corpus="$build/tokens-corpus.txt"

ours="$("$bench" corpus "$corpus")"
echo "$ours"
peer="$(node "$here/peer.cjs" "$npm_dir" "$corpus")"
echo "$peer"
ours_tokens="$(echo "$ours" | sed -E 's/^ours: ([0-9]+) tokens.*/\1/')"
peer_tokens="$(echo "$peer" | sed -E 's/^peer: ([0-9]+) tokens.*/\1/')"
if [ "$ours_tokens" != "$peer_tokens" ]; then
  echo "token counts differ: ours $ours_tokens, peer $peer_tokens" >&2
  exit 1
fi
ours_speed="$(echo "$ours" | sed -E 's/.* ([0-9.]+) MB\/s$/\1/')"
peer_speed="$(echo "$peer" | sed -E 's/.* ([0-9.]+) MB\/s$/\1/')"
echo "token-count-ratio: $(awk -v a="$ours_speed" -v b="$peer_speed" 'BEGIN { printf "%.2f", a / b }')"
"$bench" trim
