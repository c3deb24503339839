#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs each libFuzzer target for SECONDS on a copy of its seed corpus, so the
# inputs a run discovers never grow the tree's corpus. Fails on any crash, leak,
# time-out or out-of-memory and keeps the input that caused it.
#
#   scripts/fuzz.sh BUILD_DIR SECONDS
set -u

if [ $# -ne 2 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build_dir=$(cd "$1" 2>/dev/null && pwd) || { echo "fuzz: no build directory $1" >&2; exit 2; }
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
# A single input that runs this long is a hang, not slow work.
per_input_timeout=${FUZZ_TIMEOUT:-25}

work=$(mktemp -d /tmp/zelm-fuzz-XXXXXX)
failed=0

# The first error ends the run; stack traces help turn the input into a test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

for target in fuzz_hex fuzz_reply fuzz_load fuzz_request; do
  binary=$build_dir/$target
  seeds=$root/fuzz/corpus/${target#fuzz_}
  dir=$work/$target
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing; build it with: cmake --build $1 --target $target" >&2
    failed=1
    continue
  fi
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "fuzz: no seed corpus in $seeds" >&2
    failed=1
    continue
  fi
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -R "$seeds/." "$dir/corpus/"
  seed_count=$(find "$dir/corpus" -type f | wc -l)

  echo "fuzz: $target for $seconds s on $seed_count seeds"
  # Run inside the temporary directory: whatever the target writes (log.txt, say) lands there.
  (cd "$dir" && "$binary" -max_total_time="$seconds" -timeout="$per_input_timeout" \
    -artifact_prefix="$dir/artifacts/" -print_final_stats=1 corpus) >"$dir/output.txt" 2>&1
  status=$?

  artifacts=$(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ $status -ne 0 ] || [ -n "$artifacts" ]; then
    failed=1
    echo "fuzz: $target FAILED (exit status $status)" >&2
    # The report from its first line; the statistics after it matter less.
    first=$(grep -n -m1 -E 'ERROR|runtime error|deadly signal' "$dir/output.txt" | cut -d: -f1)
    if [ -n "$first" ]; then
      tail -n +"$first" "$dir/output.txt" | head -n 60 >&2
    else
      tail -n 40 "$dir/output.txt" >&2
    fi
    echo "fuzz: full output: $dir/output.txt" >&2
    if [ -n "$artifacts" ]; then
      while IFS= read -r input; do
        echo "fuzz: crash input: $input" >&2
        echo "fuzz:   reproduce with: $binary $input" >&2
      done <<<"$artifacts"
      echo "fuzz: each crash input must become a test (a fixture in tests/data and a case in" \
        "tests/engine) before the fix is done." >&2
    fi
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/output.txt")
    found=$(($(find "$dir/corpus" -type f | wc -l) - seed_count))
    echo "fuzz: $target OK, ${runs:-?} inputs run, $found new in the temporary corpus"
  fi
done

if [ $failed -ne 0 ]; then
  echo "fuzz: kept $work for inspection" >&2
  exit 1
fi
rm -rf "$work"
echo "fuzz: all targets ran $seconds s without a crash"
