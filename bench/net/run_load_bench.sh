#!/usr/bin/env bash
# Runs the load generator against the server and against two echo baselines
# with the same per-packet work: one epoll loop on one thread, and one loop
# per core on SO_REUSEPORT listeners. The three alternate ROUNDS times for
# each connection count; every run is printed, then the ratios of the median
# throughputs (engine against each baseline).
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
KMAP_DIAG_LOG="$work/diag.txt" "$build/KMapService" run --settings "$work/settings.json" >/dev/null 2>"$work/stderr.txt" &
server_pid=$!
"$build/bench/net/kmap_echo_server" "$echo_port" &
echo_pid=$!
"$build/bench/net/kmap_echo_server" "$echo_mt_port" --threads "$cores" &
echo_mt_pid=$!
sleep 1

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
field() { sed -E "s/.* $1=([0-9]+).*/\1/"; }

for n in "${counts[@]}"; do
  : > "$work/engine.txt"
  : > "$work/echo.txt"
  : > "$work/echo_mt.txt"
  for _ in $(seq "$rounds"); do
    "$build/bench/net/kmap_net_load" --port "$server_port" --conns "$n" --seconds "$seconds" --label engine |
      tee -a "$work/engine.txt"
    "$build/bench/net/kmap_net_load" --port "$echo_port" --conns "$n" --seconds "$seconds" --label echo |
      tee -a "$work/echo.txt"
    "$build/bench/net/kmap_net_load" --port "$echo_mt_port" --conns "$n" --seconds "$seconds" --label "echo_${cores}t" |
      tee -a "$work/echo_mt.txt"
  done
  e=$(field rps < "$work/engine.txt" | median)
  b=$(field rps < "$work/echo.txt" | median)
  ep99=$(field p99_us < "$work/engine.txt" | median)
  bp99=$(field p99_us < "$work/echo.txt" | median)
  m=$(field rps < "$work/echo_mt.txt" | median)
  mp99=$(field p99_us < "$work/echo_mt.txt" | median)
  awk -v n="$n" -v e="$e" -v b="$b" -v m="$m" -v ep="$ep99" -v bp="$bp99" -v mp="$mp99" -v c="$cores" 'BEGIN {
    printf "median conns=%d engine_rps=%d echo_rps=%d echo_%dt_rps=%d ratio_1t=%.2f ratio_%dt=%.2f engine_p99_us=%d echo_p99_us=%d echo_%dt_p99_us=%d\n",
           n, e, b, c, m, (b > 0 ? e / b : 0), c, (m > 0 ? e / m : 0), ep, bp, c, mp }'
done
