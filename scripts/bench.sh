#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the benchmarks of a build made with -DZELM_BENCH=ON (make bench builds
# it) and prints one table. A missed target is marked FAIL, yet the script
# exits 0: it is a report, not a gate.
set -u

build=${1:-build-bench}
if [ ! -d "$build" ]; then
  echo "bench.sh: no build directory $build (run make bench)" >&2
  exit 0
fi
results=$(mktemp)
trap 'rm -f "$results"' EXIT
started=$(date +%s)

# run TITLE [--display] PROGRAM ARGS...: shows the program's own lines and
# keeps its RESULT lines; --display runs it under a virtual X server.
run() {
  local title=$1
  shift
  local wrap=()
  if [ "$1" = --display ]; then
    wrap=(xvfb-run -a -s "-screen 0 1280x1024x24 -noreset")
    shift
  fi
  echo
  echo "== $title"
  if [ ! -x "$1" ]; then
    printf 'RESULT\t%s\tnot built (%s)\t-\tFAIL\n' "$title" "$1" >>"$results"
    echo "   not built: $1"
    return
  fi
  local before
  before=$(wc -l <"$results")
  "${wrap[@]}" "$@" 2>&1 | while IFS= read -r line; do
    case $line in
      RESULT*) printf '%s\n' "$line" >>"$results" ;;
      *) printf '   %s\n' "$line" ;;
    esac
  done
  local status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ] || [ "$(wc -l <"$results")" -eq "$before" ]; then
    printf 'RESULT\t%s\tended with status %s before reporting\t-\tFAIL\n' "$title" "$status" \
      >>"$results"
  fi
}

run "HEX conversion" "$build/bench_hex"
run "Cancel latency" "$build/bench_cancel"
run "Simulated adapter: memory over a long run" "$build/bench_sim"
run "--repeat: memory over a shift of boards" "$build/bench_repeat"
run "Link efficiency and engine CPU" "$build/bench_link"
run "zelmprog: paced write with verify" "$build/bench_cli"
run "Gang: eight adapters at once" "$build/bench_gang"
run "Gang: eight adapters, serials and records on PostgreSQL" "$build/bench_gang_pg"
run "Records: a million boards in SQLite and PostgreSQL" "$build/bench_records"
run "Window: write job CPU" --display "$build/bench_window" --write
run "Window: file listing" --display "$build/bench_window" --listing
run "Station: 32 boards from the window" --display "$build/bench_station"
run "Station: 64 tiles as they come" --display "$build/bench_station_tiles"
run "Remote control: zelmprog serve's station and a client" "$build/bench_remote"

echo
echo "== Summary ($(nproc) cores, $(($(date +%s) - started)) s)"
awk -F'\t' '
  { name[NR] = $2; measured[NR] = $3; target[NR] = $4; verdict[NR] = $5
    if (length($2) > w1) w1 = length($2)
    if (length($3) > w2) w2 = length($3)
    if (length($4) > w3) w3 = length($4)
    if ($5 == "INFO") info++
    else if ($5 != "PASS") failed++ }
  END {
    if (w1 < 9) w1 = 9
    if (w2 < 8) w2 = 8
    if (w3 < 6) w3 = 6
    printf "%-" w1 "s | %-" w2 "s | %-" w3 "s | %s\n", "Benchmark", "Measured", "Target", "Result"
    line = sprintf("%" (w1 + w2 + w3 + 16) "s", ""); gsub(/ /, "-", line); print line
    for (i = 1; i <= NR; i++)
      printf "%-" w1 "s | %-" w2 "s | %-" w3 "s | %s\n", name[i], measured[i], target[i],
             verdict[i] == "PASS" || verdict[i] == "INFO" ? verdict[i] : "FAIL  <<<"
    print line
    if (failed) printf "%d of %d targets missed\n", failed, NR - info
    else printf "all %d targets met\n", NR - info
  }' "$results"
exit 0
