#!/usr/bin/env bash
# Builds in Release in its own directory and measures the program and the
# relay, each figure beside its floor in the same run, interleaved; prints
# one table and writes it, with the machine's details, to bench/results.md.
#
#   bench/run.sh                  # the full run (about 10 minutes)
#   BENCH_QUICK=1 bench/run.sh    # fewer runs, to see that it works
#
# BENCH_MAX_LOAD (default 2) and BENCH_WAIT (seconds, default 0): wait up to
# BENCH_WAIT for the 1-minute load average to fall below BENCH_MAX_LOAD
# before starting; the figures record the load either way.
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh --test
build_dir=${BENCH_BUILD_DIR:-build-bench}
# The program's copy here talks to its own port, never to a relay a user runs.
bench_port=${BENCH_PORT:-30933}

if [ -n "${BENCH_QUICK:-}" ]; then
  start_runs=10 memory_runs=2 callgrind_runs=1 sends=200 relay_seconds=1 relay_rounds=1 relay_callgrind=2 shared_rounds=1 idle=2000 smpp=1000
else
  start_runs=${BENCH_START_RUNS:-200} memory_runs=10 callgrind_runs=${BENCH_CALLGRIND_RUNS:-3} sends=1000
  relay_seconds=3 relay_rounds=7 relay_callgrind=5 shared_rounds=3 idle=10000 smpp=10000,100000
fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DTARVINGO_BENCH=ON -DTARVINGO_RELAY_PORT="$bench_port" >/dev/null
nice -n 10 cmake --build "$build_dir" -j"$(nproc)" --target tarvingo tarvingo-relay bench-all

load() { cut -d' ' -f1-3 /proc/loadavg; }
max_load=${BENCH_MAX_LOAD:-2}
waited=0
while awk -v l="$(cut -d' ' -f1 /proc/loadavg)" -v m="$max_load" 'BEGIN { exit !(l > m) }' &&
  [ "$waited" -lt "${BENCH_WAIT:-0}" ]; do
  echo "bench: load average $(load), waiting for it to fall below $max_load"
  sleep 30
  waited=$((waited + 30))
done

xvfb_pid=""
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 50); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "bench: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"
rm -f "$display_file"

b=$build_dir
rows=$(mktemp)
loads=()
part() {
  loads+=("$1: $(load)")
  echo "bench: $1 (load average $(load))" >&2
}
load_start=$(load)
started=$(date -u '+%Y-%m-%d %H:%M UTC')

part "start-up and memory"
"$b/start-bench" "$b/tarvingo" "$b/plain-window" "$b/empty-window" "$b/bench/libtarvingo-painthook.so" \
  "$b/tarvingo-relay" "$bench_port" "$start_runs" "$memory_runs" "$callgrind_runs" | tee -a "$rows"

part "send, reply and the phone book"
"$b/client-bench" "$sends" 1 2>/dev/null | tee -a "$rows"

part "relay throughput and idle connections"
"$b/relay-throughput" "$b/tarvingo-relay" 100 "$relay_seconds" "$relay_rounds" "$idle" "$relay_callgrind" | tee -a "$rows"

part "several relays on one PostgreSQL"
bench/shared-postgres.sh "$b/relay-throughput" "$(realpath "$b/tarvingo-relay")" "$relay_seconds" "$shared_rounds" | tee -a "$rows"

part "SMPP"
node bench/smpp-throughput.js "$b/tarvingo-relay" --messages "$smpp" --window 10 --rows | tee -a "$rows"

part "micro-benchmarks"
micro=$(mktemp)
for m in micro-client micro-server; do
  "$b/$m" --benchmark_min_time=0.2 2>/dev/null | sed -n '/^Benchmark/,$p' >>"$micro"
done
load_end=$(load)

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
qt=$(pkg-config --modversion Qt6Core 2>/dev/null || echo unknown)
{
  echo "# Benchmark results"
  echo
  echo "Made by \`bench/run.sh\`${BENCH_QUICK:+ (BENCH_QUICK=1)} on $started, Release build in \`$build_dir\`."
  echo
  echo "- CPU: $cpu, $(nproc) cores; $(uname -sr)"
  echo "- Qt $qt, platform xcb on Xvfb"
  echo "- load average (1, 5, 15 min) at start: $load_start; at end: $load_end"
  for l in "${loads[@]}"; do
    echo "  - before $l"
  done
  echo "- written by this script on every run; runs of one part alone, before-and-after figures and the store outage are in [notes.md](notes.md)"
  echo
  echo "| Figure | Tarvingo | Floor | Ratio | Goal | Met | Notes |"
  echo "|---|---|---|---|---|---|---|"
  cat "$rows"
  echo
  echo "## Micro-benchmarks (Google Benchmark)"
  echo
  echo '```text'
  cat "$micro"
  echo '```'
} >bench/results.md
rm -f "$rows" "$micro"
echo
cat bench/results.md
