# SPDX-License-Identifier: GPL-3.0-or-later
# Starting the simulated adapter from a script: source this file, then
#   start_sim BUILD ERRFILE [zelm-adapter-sim options...]
# starts it in the background and waits for its port line. On success it sets
# SIM_PID, SIM_PORT (pts/N, what the port box takes) and SIM_SLAVE (/dev/pts/N);
# otherwise it prints why and returns 1. stop_sim ends it.

start_sim() {
  _sim_build=$1
  _sim_err=$2
  shift 2
  _sim_out=$(mktemp)
  "$_sim_build/zelm-adapter-sim" "$@" >"$_sim_out" 2>"$_sim_err" &
  SIM_PID=$!
  SIM_PORT=""
  SIM_SLAVE=""
  for _ in $(seq 50); do
    read -r SIM_PORT SIM_SLAVE <"$_sim_out" || true
    [ -n "$SIM_SLAVE" ] && break
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$_sim_out"
  if [ -z "$SIM_SLAVE" ]; then
    echo "the simulated adapter did not start" >&2
    cat "$_sim_err" >&2
    return 1
  fi
}

stop_sim() {
  if [ -n "${SIM_PID:-}" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=""
  fi
}
