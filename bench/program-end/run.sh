#!/usr/bin/env bash
# Quit with twenty long Markdown renders queued (on all cores and on two), and opening a session's
# history on two cores (taskset -c 0,1) while fifty 100 KB Markdown answers render, and with nothing
# rendering: each run in a process of its own, RUNS times (5 by default); the medians, then the
# machine's load.
set -euo pipefail
build="$1"
shift
bin="$build/bench/program-end/bench-program-end"
runs="${RUNS:-5}"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "n/a") }'; }
figure() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
measure() {
  local label="$1"
  shift
  local lines=""
  for _ in $(seq "$runs"); do
    # The figures' line only: the chat prints its own lines too.
    lines+="$("$@" | grep -E '^[a-z-]+=[0-9.]+( |$)')"$'\n'
  done
  printf '%s' "$lines" | head -n 1 | tr ' ' '\n' | grep '=' | cut -d= -f1 | while read -r name; do
    printf '%-38s %-16s median %8s ms  (%s)\n' "$label" "$name" \
      "$(printf '%s' "$lines" | figure "$name" | median)" \
      "$(printf '%s' "$lines" | figure "$name" | tr '\n' ' ' | sed 's/ $//')"
  done
}
measure "quit, all cores" "$bin" quit
measure "quit, two cores" taskset -c 0,1 "$bin" quit
measure "history while rendering, two cores" taskset -c 0,1 "$bin" history
measure "history, nothing rendering, two cores" taskset -c 0,1 "$bin" history-idle
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
