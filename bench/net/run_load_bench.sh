#!/usr/bin/env bash
# Runs the load generator against the server and against the echo baseline
# (a single-threaded epoll loop with the same per-packet work), alternating
# the two ROUNDS times for each connection count, and prints every run and
# the ratio of the median throughputs.
#
# Usage: bench/net/run_load_bench.sh [SECONDS] [ROUNDS] [CONNS...]
# Defaults: 5 seconds, 3 rounds, 1 10 100 1000 connections. Needs a built tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-5}"
rounds="${2:-3}"
shift $(( $# > 2 ? 2 : $# ))
if [ $# -gt 0 ]; then counts=("$@"); else counts=(1 10 100 1000); fi

build=build
work="$(mktemp -d)"
server_pid=""
echo_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$echo_pid" ]; then kill "$echo_pid" 2>/dev/null || true; wait "$echo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
server_port="$(free_port)"
echo_port="$(free_port)"
printf '{"ListenPort": %d, "LogPath": "%s/run.log"}\n' "$server_port" "$work" > "$work/settings.json"
KMAP_DIAG_LOG="$work/diag.txt" "$build/KMapService" run --settings "$work/settings.json" >/dev/null 2>"$work/stderr.txt" &
server_pid=$!
"$build/bench/net/kmap_echo_server" "$echo_port" &
echo_pid=$!
sleep 1

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
field() { sed -E "s/.* $1=([0-9]+).*/\1/"; }

for n in "${counts[@]}"; do
  : > "$work/engine.txt"
  : > "$work/echo.txt"
  for _ in $(seq "$rounds"); do
    "$build/bench/net/kmap_net_load" --port "$server_port" --conns "$n" --seconds "$seconds" --label engine |
      tee -a "$work/engine.txt"
    "$build/bench/net/kmap_net_load" --port "$echo_port" --conns "$n" --seconds "$seconds" --label echo |
      tee -a "$work/echo.txt"
  done
  e=$(field rps < "$work/engine.txt" | median)
  b=$(field rps < "$work/echo.txt" | median)
  ep99=$(field p99_us < "$work/engine.txt" | median)
  bp99=$(field p99_us < "$work/echo.txt" | median)
  awk -v n="$n" -v e="$e" -v b="$b" -v ep="$ep99" -v bp="$bp99" 'BEGIN {
    printf "median conns=%d engine_rps=%d echo_rps=%d ratio=%.2f engine_p99_us=%d echo_p99_us=%d\n",
           n, e, b, (b > 0 ? e / b : 0), ep, bp }'
done
