#!/usr/bin/env bash
# Tile round trips (711 -> 712) through the real server, with two baselines
# measured in the same run:
#   (a) nginx serving the same tile files over HTTP keep-alive, driven by wrk;
#   (b) the protocol's limit: the digest + encipherment rate of a core
#       building replies in SIMD lanes, times the cores (kmap_tile_limit).
# Each client count runs the uniform request mix and a skewed one (Zipf-like,
# as map viewers ask; KMAP_BENCH_ZIPF sets the exponent, default 1) through
# both servers, each compared with nginx on the same mix and with the limit.
# Generates the tiles (a Z/X/Y.png folder), imports them with `KMapService
# tiles import`, starts the server and a private nginx in a temporary folder,
# and stops both on exit. Installs nothing.
#
# Usage: bench/mapdata/run_tile_bench.sh [SECONDS] [CLIENTS...]
#   (defaults: 5 seconds; 1 10 100 clients). Needs a built tree.
#   KMAP_BENCH_TILES sets the tile count (default 10000), KMAP_BENCH_TILE_MIN
#   and KMAP_BENCH_TILE_MAX their size range (default 8192-30720); KMAP_BENCH_SERVER
#   another server executable to measure (for before/after comparisons);
#   KMAP_BENCH_PAGE_SIZE the page size of the imported stores (default: the
#   import's own); KMAP_BENCH_CACHE_MB the server's plain tile cache
#   (MapTileCacheMB; default: the setting's own); KMAP_BENCH_READERS its tile
#   readers (MapTileReaders; default: the setting's own).
#   KMAP_BENCH_SERVER_CPUS and KMAP_BENCH_LOAD_CPUS (taskset lists such as 0 or
#   2-3) keep the servers (ours and nginx) and the load generators (ours and
#   wrk) on cores of their own, so that the load does not eat the cores it
#   measures; the limit then counts the servers' cores only.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-5}"
shift || true
[ $# -gt 0 ] && counts=("$@") || counts=(1 10 100)
tiles="${KMAP_BENCH_TILES:-10000}"
map=100
build=build
server_bin="${KMAP_BENCH_SERVER:-$build/KMapService}"

missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
if [ ${#missing[@]} -gt 0 ]; then
  echo "run_tile_bench: missing ${missing[*]}; install them with:" >&2
  echo "  apt-get install nginx-light wrk      (or: apt-get install nginx wrk)" >&2
  exit 1
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
# Runs a server or a load generator on its cores, when they are given.
on_cpus() {  # cpu-list command...
  local cpus="$1"
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
server_cpus="${KMAP_BENCH_SERVER_CPUS:-}"
load_cpus="${KMAP_BENCH_LOAD_CPUS:-}"
server_cores="$(on_cpus "$server_cpus" nproc)"
for exe in KMapService bench/mapdata/kmap_tile_gen bench/mapdata/kmap_tile_load bench/mapdata/kmap_tile_limit; do
  [ -x "$build/$exe" ] || { echo "run_tile_bench: $build/$exe missing; run scripts/build.sh" >&2; exit 1; }
done

work="$(mktemp -d /tmp/kmap-tile-bench-XXXXXX)"
chmod 755 "$work"  # nginx workers started by root run as another user
server_pid=""
nginx_started=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_started" ] && [ -f "$work/nginx/nginx.pid" ]; then
    nginx_pid="$(cat "$work/nginx/nginx.pid")"
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export KMAP_USER_SETTINGS="$work/user.json" KMAP_DIAG_LOG="$work/diag.txt"

# Tiles: one folder for both servers, and the store built from it.
"$build/bench/mapdata/kmap_tile_gen" "$work/tiles" "$work/tiles.txt" --count "$tiles" \
  --min "${KMAP_BENCH_TILE_MIN:-8192}" --max "${KMAP_BENCH_TILE_MAX:-30720}"
"$build/KMapService" tiles import "$work/tiles" --map "$map" --out "$work/maps" \
  ${KMAP_BENCH_PAGE_SIZE:+--page-size "$KMAP_BENCH_PAGE_SIZE"} >"$work/import.out" 2>&1
limit="$("$build/bench/mapdata/kmap_tile_limit" --list "$work/tiles.txt" --seconds 2 --cores "$server_cores")"
echo "$limit"
limit_tps=$(grep -o 'limit_tiles_per_s=[0-9]*' <<<"$limit" | cut -d= -f2)

# The server, with the map service on and anonymous logins allowed.
server_port="$(free_port)"
# No console logs in: a password digest nobody knows, so that the start writes none of its own.
printf '{"ListenPort": %d, "LogPath": "%s/run.log", "LoginPwd": "%s", "MapServiceFlag": 1, "MapServicePath": "%s/maps", "MapServiceAuthFlag": 0%s}\n' \
  "$server_port" "$work" "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)" "$work" "${KMAP_BENCH_CACHE_MB:+, \"MapTileCacheMB\": $KMAP_BENCH_CACHE_MB}${KMAP_BENCH_READERS:+, \"MapTileReaders\": $KMAP_BENCH_READERS}" >"$work/settings.json"
# Started without a wrapping shell, so that $! is the server itself.
server_on_cpus=()
[ -n "$server_cpus" ] && server_on_cpus=(taskset -c "$server_cpus")
"${server_on_cpus[@]}" "$server_bin" run --settings "$work/settings.json" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$server_port),0.2)" 2>/dev/null && break
  sleep 0.1
done

# A private nginx: its own prefix, config and port; keep-alive without a
# request limit, no access log, files sent with sendfile.
nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<EOF
daemon on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
worker_processes $server_cores;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 300;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { image/png png; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/tiles;
  }
}
EOF
on_cpus "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log"
nginx_started=1
awk '{ printf "/%d/%d/%d.png\n", $1, $2, $3 }' "$work/tiles.txt" >"$work/paths.txt"
cat >"$work/pick.lua" <<EOF
local paths = {}
for line in io.lines("$work/paths.txt") do paths[#paths + 1] = line end
math.randomseed(os.time())
request = function()
  return wrk.format("GET", paths[math.random(#paths)])
end
EOF
# The skewed mix for nginx: the path of popularity rank r is asked with a
# weight of 1 / r^s, as the load generator's zipf mix does.
cat >"$work/pick_zipf.lua" <<EOF
local paths = {}
for line in io.lines("$work/paths.txt") do paths[#paths + 1] = line end
local cumulative, total = {}, 0
for r = 1, #paths do
  total = total + 1 / r ^ ${KMAP_BENCH_ZIPF:-1}
  cumulative[r] = total
end
math.randomseed(os.time())
request = function()
  local u, lo, hi = math.random() * total, 1, #paths
  while lo < hi do
    local mid = math.floor((lo + hi) / 2)
    if cumulative[mid] < u then lo = mid + 1 else hi = mid end
  end
  return wrk.format("GET", paths[lo])
end
EOF
curl_check="$(python3 - "$nginx_port" "$(head -1 "$work/paths.txt")" <<'EOF'
import sys, urllib.request
print(len(urllib.request.urlopen("http://127.0.0.1:%s%s" % (sys.argv[1], sys.argv[2])).read()))
EOF
)"
[ "$curl_check" = "$(head -1 "$work/tiles.txt" | cut -d' ' -f4)" ] || { echo "run_tile_bench: nginx serves wrong bytes" >&2; exit 1; }

# Server CPU per tile: its user + system ticks over warm-up and measurement,
# scaled to the measured window (an estimate: logins and warm-up included).
server_cpu() {
  awk '{ print $14 + $15 }' "/proc/$server_pid/stat"
}
ticks=$(getconf CLK_TCK)
run_load() {  # clients mix
  on_cpus "$load_cpus" "$build/bench/mapdata/kmap_tile_load" --port "$server_port" --map "$map" --list "$work/tiles.txt" \
    --tiles "$work/tiles" --clients "$1" --seconds "$seconds" --warmup 1 --label kmap --mix "$2" \
    --zipf "${KMAP_BENCH_ZIPF:-1}"
}
field() { grep -o " $1=[0-9.]*" | head -1 | cut -d= -f2; }
# nginx's requests per second with a request script; errors go to stderr.
run_wrk() {  # clients script
  local out
  out="$(on_cpus "$load_cpus" wrk -t "$(( $1 < 2 ? $1 : 2 ))" -c "$1" -d "${seconds}s" -s "$work/$2" "http://127.0.0.1:$nginx_port/")"
  awk '/Non-2xx|Socket errors/ { print "nginx: " $0 > "/dev/stderr" }' <<<"$out"
  awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out"
}
for n in "${counts[@]}"; do
  before=$(server_cpu)
  load="$(run_load "$n" uniform)"
  after=$(server_cpu)
  echo "$load"
  skewed="$(run_load "$n" zipf)"
  echo "$skewed"
  threads=$(( n < 2 ? n : 2 ))
  nginx_rps=$(run_wrk "$n" pick.lua)
  nginx_zipf_rps=$(run_wrk "$n" pick_zipf.lua)
  echo "nginx clients=$n tiles_per_s=$nginx_rps zipf_tiles_per_s=$nginx_zipf_rps"
  k=$(field tiles_per_s <<<"$load")
  z=$(field tiles_per_s <<<"$skewed")
  measured=$(field tiles <<<"$load")
  awk -v n="$n" -v k="$k" -v z="$z" -v g="$nginx_rps" -v gz="$nginx_zipf_rps" -v l="$limit_tps" -v c="$((after - before))" -v t="$ticks" -v m="$measured" \
    -v f="$(awk -v s="$seconds" 'BEGIN { print s / (s + 1) }')" 'BEGIN { printf "ratio clients=%d kmap/nginx=%.3f zipf/nginx_zipf=%.3f kmap/limit=%.3f zipf/limit=%.3f server_cpu_us_per_tile=%.0f\n", n,
             (g > 0 ? k / g : 0), (gz > 0 ? z / gz : 0), (l > 0 ? k / l : 0), (l > 0 ? z / l : 0), (m > 0 ? c * f / t * 1e6 / m : 0) }'
done
