#!/usr/bin/env bash
# A long run of the real server under many connections and a steady mixed
# load, with its resident size, descriptors and queues sampled every
# interval, then drawn as a plot.
#
# Sets up in a temporary folder: a private MariaDB, tiles imported into a
# store, a server with the map and user services on, then runs
# kmap_soak_load against it and draws the samples with gnuplot.
#
# Usage: bench/soak/run_soak.sh [SECONDS] [CONNECTIONS] [OPS_PER_SECOND]
#   (defaults: 3600 s, 10000 connections, 400 operations a second). Needs a
#   built tree and gnuplot (apt-get install gnuplot-nox) for the plot.
#   KMAP_SOAK_OUT: where the samples (soak.csv) and the plot (soak.svg) go
#   (default var/soak); KMAP_SOAK_USERS: connections logged in as accounts
#   (default a tenth); KMAP_SOAK_DB_PORT: the MariaDB port (default 13330).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-3600}
conns=${2:-10000}
rate=${3:-400}
users=${KMAP_SOAK_USERS:-$((conns / 10))}
out=${KMAP_SOAK_OUT:-var/soak}
db_port=${KMAP_SOAK_DB_PORT:-13330}
build=build
for exe in KMapService bench/soak/kmap_soak_load bench/mapdata/kmap_tile_gen; do
  [ -x "$build/$exe" ] || { echo "run_soak: $build/$exe missing; build with benchmarks on" >&2; exit 1; }
done

# Both this script's load generator and the server hold one descriptor per
# connection; the server raises its own limit, the generator needs ours.
need=$((conns + 256))
[ "$(ulimit -Hn)" -ge "$need" ] || { echo "run_soak: the open-file hard limit $(ulimit -Hn) is below $need" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

mkdir -p "$out"
work=$(mktemp -d /tmp/kmap-soak-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  scripts/mariadb.sh stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
metrics_port=$(free_port)
map=100

scripts/mariadb.sh start "$work/db" "$db_port" >/dev/null
password=$(cat "$work/db/password")
"$build/bench/mapdata/kmap_tile_gen" "$work/tiles" "$work/tiles.txt" --count 2000 --min 4096 --max 20480 >/dev/null
"$build/KMapService" tiles import "$work/tiles" --map "$map" --out "$work/maps" >"$work/import.out" 2>&1

settings="$work/settings.json"
k=("$build/KMapService" config --settings "$settings")
"${k[@]}" set LogPath "$work/run.log"
# No console logs in: a password nobody knows, so that the start writes none of its own.
"${k[@]}" set LoginPwd "$(head -c 12 /dev/urandom | base64)"
"${k[@]}" set ListenPort "$port"
"${k[@]}" set MetricsPort "$metrics_port"
"${k[@]}" set MapServiceFlag 1
"${k[@]}" set MapServicePath "$work/maps"
"${k[@]}" set MapServiceAuthFlag 0
"${k[@]}" set UserServiceFlag 1
"${k[@]}" set MysqlHost "127.0.0.1:$db_port"
"${k[@]}" set MysqlUser kmap
"${k[@]}" set MysqlPwd "$password"
KMAP_DIAG_LOG="$work/diag.txt" KMAP_USER_SETTINGS="$work/user.json" \
  "$build/KMapService" run --settings "$settings" >"$work/server.out" 2>"$work/server.err" &
server=$!
for _ in $(seq 1 600); do grep -q "Success to Connect mysql server" "$work/run.log" 2>/dev/null && break; sleep 0.1; done
grep -q "Success to Connect mysql server" "$work/run.log" || { echo "run_soak: the server did not reach the database" >&2; cat "$work/run.log" >&2; exit 1; }

# A failed operation fails the soak, after its samples are kept and drawn.
status=0
echo "soak: $conns connections ($users as accounts), $rate operations/s, $seconds s; samples in $out/soak.csv"
"$build/bench/soak/kmap_soak_load" --port "$port" --metrics-port "$metrics_port" --server-pid "$server" \
  --db "127.0.0.1:$db_port" --user kmap --password "$password" --list "$work/tiles.txt" --map "$map" \
  --conns "$conns" --users "$users" --seconds "$seconds" --rate "$rate" --csv "$out/soak.csv" || status=$?
kill -0 "$server" || { echo "run_soak: the server died" >&2; exit 1; }
cp "$work/run.log" "$out/run.log"
[ -s "$work/diag.txt" ] && cp "$work/diag.txt" "$out/diag.txt"

if command -v gnuplot >/dev/null; then
  gnuplot -e "csv='$out/soak.csv'; out='$out/soak.svg'" bench/soak/plot_soak.gp
  echo "plot: $out/soak.svg"
else
  echo "run_soak: gnuplot not found (apt-get install gnuplot-nox); samples kept in $out/soak.csv" >&2
fi
python3 - "$out/soak.csv" <<'EOF'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
steady = [r for r in rows if int(r["connections"]) > 0]
def span(key):
    v = [int(r[key]) for r in steady]
    return f"{key}: first {v[0]}, last {v[-1]}, min {min(v)}, max {max(v)}"
print(f"samples: {len(rows)}")
for key in ("rss_kb", "descriptors", "threads", "connections", "command_queue", "send_queue",
            "database_queue", "replies_waiting"):
    print(span(key))
ops = {k: sum(int(r[k]) for r in rows) for k in ("time", "tile", "report", "object", "login", "failed",
                                                 "skipped_slots")}
print("operations: " + ", ".join(f"{k} {v}" for k, v in ops.items()))
for phase in ("steady", "burst"):
    p = [r for r in rows if r["phase"] == phase]
    if p:
        p99 = [int(r["p99_us"]) for r in p]
        print(f"{phase}: {len(p)} intervals, p50 median {sorted(int(r['p50_us']) for r in p)[len(p) // 2]} us, "
              f"p99 worst {max(p99)} us, max {max(int(r['max_us']) for r in p)} us")
EOF
[ "$status" = 0 ] || { echo "run_soak: FAILED (the load exited with $status; see the failed column)" >&2; exit "$status"; }
