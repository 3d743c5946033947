#!/usr/bin/env bash
# Runs the load generator against the server and against the echo baseline,
# one after the other for each connection count, and prints both and their
# ratio. Usage: bench/net/run_load_bench.sh [SECONDS] [CONNS...]
# (defaults: 5 seconds; 1 10 100 1000 connections). Needs a built tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-5}"
shift || true
counts=("${@:-1 10 100 1000}")
[ $# -gt 0 ] && counts=("$@") || counts=(1 10 100 1000)

build=build
work="$(mktemp -d)"
server_pid=""
echo_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$echo_pid" ] && kill "$echo_pid" 2>/dev/null && wait "$echo_pid" 2>/dev/null || true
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

for n in "${counts[@]}"; do
  engine="$("$build/bench/net/kmap_net_load" --port "$server_port" --conns "$n" --seconds "$seconds" --label engine)"
  echo "$engine"
  baseline="$("$build/bench/net/kmap_net_load" --port "$echo_port" --conns "$n" --seconds "$seconds" --label echo)"
  echo "$baseline"
  e=$(sed -E 's/.* rps=([0-9]+).*/\1/' <<<"$engine")
  b=$(sed -E 's/.* rps=([0-9]+).*/\1/' <<<"$baseline")
  awk -v n="$n" -v e="$e" -v b="$b" 'BEGIN { printf "ratio conns=%d engine/echo=%.2f\n", n, (b > 0 ? e / b : 0) }'
done
