#!/usr/bin/env bash
# Starts a private MariaDB and a server with the user service on, then runs
# the object store benchmark against both. Usage: bench/db/run_object_bench.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
work=$(mktemp -d /tmp/kmap-object-bench-XXXXXX)
db_port=${KMAP_BENCH_DB_PORT:-13308}
port=${KMAP_BENCH_PORT:-17616}
scripts/mariadb.sh start "$work/db" "$db_port" >/dev/null
password=$(cat "$work/db/password")
settings="$work/settings.json"
k=(build/KMapService config --settings "$settings")
"${k[@]}" set LogPath "$work/run.log"
# No console logs in: a password nobody knows, so that the start writes none of its own.
"${k[@]}" set LoginPwd "$(head -c 12 /dev/urandom | base64)"
"${k[@]}" set ListenPort "$port"
"${k[@]}" set UserServiceFlag 1
"${k[@]}" set MysqlHost "127.0.0.1:$db_port"
"${k[@]}" set MysqlUser kmap
"${k[@]}" set MysqlPwd "$password"
KMAP_DIAG_LOG="$work/diag.txt" KMAP_USER_SETTINGS="$work/user.json" build/KMapService run --settings "$settings" >"$work/server.out" 2>"$work/server.err" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; scripts/mariadb.sh stop "$work/db"; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do grep -q "Success to Connect mysql server" "$work/run.log" 2>/dev/null && break; sleep 0.1; done
build/bench/db/kmap_object_bench --port "$port" --db "127.0.0.1:$db_port" --user kmap --password "$password" \
  --clients "${KMAP_BENCH_CLIENTS:-100}" --seconds "$seconds" --payload "${KMAP_BENCH_PAYLOAD:-2048}"
echo "object tree writes run again after a deadlock: $(cat "$work/diag.txt" 2>/dev/null | grep -c 'deadlock,try again' || true)"
if [ -s "$work/diag.txt" ]; then
  echo "server diagnostics (distinct lines):"
  cut -c24- "$work/diag.txt" | sed "s/[0-9]\+/N/g" | sort | uniq -c | sort -rn | head -10
fi
