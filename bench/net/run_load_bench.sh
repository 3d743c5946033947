#!/usr/bin/env bash
# Runs the load generator against the server and against two echo baselines
# with the same per-packet work: one epoll loop on one thread, and one loop
# per core on SO_REUSEPORT listeners. The three alternate ROUNDS times for
# each connection count; every run is printed, then the ratios of the median
# throughputs: the headline `ratio` against the echo on all cores (the best a
# server of this protocol could do here), ratio_1t against the one-thread
# echo, and the median p99 latencies. Every reply is checked (see
# kmap_net_load); a failed run prints no ratio and exits with status 1.
#
# Usage: bench/net/run_load_bench.sh [SECONDS] [ROUNDS] [CONNS...]
# Defaults: 5 seconds, 3 rounds, 1 10 100 1000 connections. Needs a built tree.
# KMAP_BENCH_SERVER names another server executable to measure (for example
# an earlier build, to compare two versions with the same load and baselines).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-5}"
rounds="${2:-3}"
shift $(( $# > 2 ? 2 : $# ))
if [ $# -gt 0 ]; then counts=("$@"); else counts=(1 10 100 1000); fi

build=build
server_bin="${KMAP_BENCH_SERVER:-$build/KMapService}"
work="$(mktemp -d)"
server_pid=""
echo_pid=""
echo_mt_pid=""
cleanup() {
  if [ -n "$echo_mt_pid" ]; then kill "$echo_mt_pid" 2>/dev/null || true; wait "$echo_mt_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$echo_pid" ]; then kill "$echo_pid" 2>/dev/null || true; wait "$echo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
server_port="$(free_port)"
echo_port="$(free_port)"
echo_mt_port="$(free_port)"
cores="$(nproc)"
# No console logs in: a password digest nobody knows, so that the start writes none of its own.
printf '{"ListenPort": %d, "LogPath": "%s/run.log", "LoginPwd": "%s"}\n' "$server_port" "$work" \
  "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)" > "$work/settings.json"
KMAP_DIAG_LOG="$work/diag.txt" "$server_bin" run --settings "$work/settings.json" >/dev/null 2>"$work/stderr.txt" &
server_pid=$!
"$build/bench/net/kmap_echo_server" "$echo_port" &
echo_pid=$!
"$build/bench/net/kmap_echo_server" "$echo_mt_port" --threads "$cores" &
echo_mt_pid=$!
sleep 1

setup="cores=$cores seconds=$seconds rounds=$rounds pinning=none server_workers=NetWorkers_default"
fail() { echo "run_load_bench: FAILED: $*" >&2; exit 1; }
# One run, its line kept for the medians; a failed run stops the bench.
run() {  # port conns label file
  local out
  out="$("$build/bench/net/kmap_net_load" --port "$1" --conns "$2" --seconds "$seconds" --label "$3")" ||
    fail "$3 with $2 connections: $out"
  echo "$out" | tee -a "$4"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
field() { sed -E "s/.* $1=([0-9]+).*/\1/"; }

for n in "${counts[@]}"; do
  : > "$work/engine.txt"
  : > "$work/echo.txt"
  : > "$work/echo_mt.txt"
  for _ in $(seq "$rounds"); do
    run "$server_port" "$n" engine "$work/engine.txt"
    run "$echo_port" "$n" echo "$work/echo.txt"
    run "$echo_mt_port" "$n" "echo_${cores}t" "$work/echo_mt.txt"
  done
  e=$(field rps < "$work/engine.txt" | median)
  b=$(field rps < "$work/echo.txt" | median)
  ep99=$(field p99_us < "$work/engine.txt" | median)
  bp99=$(field p99_us < "$work/echo.txt" | median)
  m=$(field rps < "$work/echo_mt.txt" | median)
  mp99=$(field p99_us < "$work/echo_mt.txt" | median)
  awk -v n="$n" -v e="$e" -v b="$b" -v m="$m" -v ep="$ep99" -v bp="$bp99" -v mp="$mp99" -v c="$cores" -v s="$setup" 'BEGIN {
    printf "median conns=%d ratio=%.2f engine_rps=%d echo_%dt_rps=%d echo_rps=%d ratio_1t=%.2f engine_p99_us=%d echo_%dt_p99_us=%d p99_ratio=%.2f echo_p99_us=%d %s\n",
           n, (m > 0 ? e / m : 0), e, c, m, b, (b > 0 ? e / b : 0), ep, c, mp, (mp > 0 ? ep / mp : 0), bp, s }'
done
