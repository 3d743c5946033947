#!/usr/bin/env bash
# Tile round trips (711 -> 712) through the real server against the floor
# that the cipher and the transport leave, all measured in the same run.
#
# The floor, per server core: 1 / (c + g) tiles per second, where
#   c  the digest + encipherment time of one reply on one core, in lanes, at
#      the batch size the server's tile readers actually saw in that run (they
#      log it when they stop), from a working set larger than the CPU caches
#      (kmap_tile_limit; a ceiling: nothing else a server does is counted);
#   g  the CPU time nginx spends per request (master and workers, sampled
#      around each run) serving the same tile files to the same number of
#      clients with the same mix, on the same cores: the cost of the
#      transport for a static file server with no cipher.
# Our tiles per second over the floor is floor_ratio; over nginx's requests
# per second, nginx_ratio.
#
# Layouts: "pinned" puts both servers (ours and nginx, one worker per server
# core, worker_cpu_affinity set) on KMAP_BENCH_SERVER_CPUS and the load
# generators (ours and wrk) on KMAP_BENCH_LOAD_CPUS (taskset lists such as 0
# or 2-3; by default the first core this script may use, and the others);
# "shared" runs everything on every core. Both run by default
# (KMAP_BENCH_LAYOUTS="pinned shared"); the summary keys of the shared
# layout start with "shared_".
#
# For every layout and client count a fresh server is started, then ROUNDS
# rounds alternate our server and nginx on the uniform and the skewed (Zipf)
# mix; the medians count. Every reply our load gets is checked by header and
# exact length, one in KMAP_BENCH_VERIFY (default 16) picked at random is
# checked fully against the tile file; wrk's non-2xx replies and socket
# errors fail the run. A failed run prints no ratio and exits with status 1.
# The last line is "summary key=value ...".
#
# Generates the tiles (a Z/X/Y.png folder), imports them with `KMapService
# tiles import`, and starts the servers in a temporary folder, removed on
# exit. nginx and wrk are installed with apt-get (Debian packages nginx-light
# and wrk) when missing.
#
# Usage: bench/mapdata/run_tile_bench.sh [SECONDS] [CLIENTS...]
#   (defaults: 5 seconds; 1 10 100 clients). Needs a built tree.
#   KMAP_BENCH_ROUNDS rounds per count (default 3); KMAP_BENCH_TILES the tile
#   count (default 10000), KMAP_BENCH_TILE_MIN and KMAP_BENCH_TILE_MAX their
#   size range (default 8192-30720); KMAP_BENCH_ZIPF the skewed mix's exponent
#   (default 1); KMAP_BENCH_SERVER another server executable to measure (for
#   before/after comparisons); KMAP_BENCH_PAGE_SIZE the page size of the
#   imported stores (default: the import's own); KMAP_BENCH_CACHE_MB the
#   server's plain tile cache (MapTileCacheMB; default: the setting's own,
#   sized from memory); KMAP_BENCH_READERS its tile readers (MapTileReaders;
#   default: one per core it may use); KMAP_BENCH_WORKING_SET_MB the cipher
#   measurement's working set (default 256).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-5}"
shift || true
[ $# -gt 0 ] && counts=("$@") || counts=(1 10 100)
rounds="${KMAP_BENCH_ROUNDS:-3}"
tiles="${KMAP_BENCH_TILES:-10000}"
tile_min="${KMAP_BENCH_TILE_MIN:-8192}"
tile_max="${KMAP_BENCH_TILE_MAX:-30720}"
zipf="${KMAP_BENCH_ZIPF:-1}"
verify="${KMAP_BENCH_VERIFY:-16}"
warmup=1
map=100
build=build
server_bin="${KMAP_BENCH_SERVER:-$build/KMapService}"

fail() { echo "run_tile_bench: FAILED: $*" >&2; exit 1; }

# nginx and wrk from Debian's packages when missing.
have_nginx() { command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; }
if ! have_nginx || ! command -v wrk >/dev/null; then
  command -v apt-get >/dev/null && [ "$(id -u)" = 0 ] ||
    fail "nginx or wrk missing and cannot install them here: apt-get install nginx-light wrk"
  echo "run_tile_bench: installing nginx-light and wrk with apt-get" >&2
  export DEBIAN_FRONTEND=noninteractive
  # The package must not start a system-wide nginx: nothing outside this
  # script's folder is served.
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && policy=1
  fi
  apt-get install -y --no-install-recommends nginx-light wrk >&2 ||
    { apt-get update >&2 && apt-get install -y --no-install-recommends nginx-light wrk >&2; } || true
  [ -n "$policy" ] && rm -f /usr/sbin/policy-rc.d
  have_nginx && command -v wrk >/dev/null || fail "installing nginx-light and wrk failed"
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
for exe in KMapService bench/mapdata/kmap_tile_gen bench/mapdata/kmap_tile_load bench/mapdata/kmap_tile_limit; do
  [ -x "$build/$exe" ] || fail "$build/$exe missing; run scripts/build.sh"
done

# The cores this script may use, and the default pinning.
read -r first_cpu other_cpus < <(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(c[0], ",".join(map(str, c[1:])) or "-")')
server_cpus_pinned="${KMAP_BENCH_SERVER_CPUS:-$first_cpu}"
load_cpus_pinned="${KMAP_BENCH_LOAD_CPUS:-$([ "$other_cpus" = - ] && echo "$first_cpu" || echo "$other_cpus")}"
layouts="${KMAP_BENCH_LAYOUTS:-pinned shared}"
on_cpus() {  # cpu-list command...
  local cpus="$1"
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

work="$(mktemp -d /tmp/kmap-tile-bench-XXXXXX)"
chmod 755 "$work"  # nginx workers started by root run as another user
server_pid=""
stop_nginx() {
  [ -f "$work/nginx/nginx.pid" ] || return 0
  local pid
  pid="$(cat "$work/nginx/nginx.pid")"
  kill -QUIT "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$work/nginx/nginx.pid"
}
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
cleanup() {
  stop_server
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export KMAP_USER_SETTINGS="$work/user.json"

# Tiles: one folder for both servers, and the store built from it.
"$build/bench/mapdata/kmap_tile_gen" "$work/tiles" "$work/tiles.txt" --count "$tiles" --min "$tile_min" --max "$tile_max"
"$build/KMapService" tiles import "$work/tiles" --map "$map" --out "$work/maps" \
  ${KMAP_BENCH_PAGE_SIZE:+--page-size "$KMAP_BENCH_PAGE_SIZE"} >"$work/import.out" 2>&1 || fail "tiles import"
mean_bytes="$(awk '{ s += $4 } END { printf "%.0f", s / NR }' "$work/tiles.txt")"
awk '{ printf "/%d/%d/%d.png\n", $1, $2, $3 }' "$work/tiles.txt" >"$work/paths.txt"
# wrk asks the skewed mix in the very order of popularity our load uses.
"$build/bench/mapdata/kmap_tile_load" --list "$work/tiles.txt" --mix zipf --zipf "$zipf" --order-out "$work/order.txt"
awk 'NR == FNR { path[NR - 1] = $0; next } { print path[$1] }' "$work/paths.txt" "$work/order.txt" >"$work/zipf_paths.txt"

# Request scripts for wrk: each thread seeded apart (setup numbers them).
wrk_script() {  # paths-file zipf(0|1) seed
  cat <<EOF
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end
function init(args)
  paths = {}
  for line in io.lines("$1") do paths[#paths + 1] = line end
  math.randomseed($3 * 1000003 + id * 7919)
  if $2 == 1 then
    cumulative, total = {}, 0
    for r = 1, #paths do
      total = total + 1 / r ^ $zipf
      cumulative[r] = total
    end
  end
end
function request()
  if $2 == 0 then return wrk.format("GET", paths[math.random(#paths)]) end
  local u, lo, hi = math.random() * total, 1, #paths
  while lo < hi do
    local mid = math.floor((lo + hi) / 2)
    if cumulative[mid] < u then lo = mid + 1 else hi = mid end
  end
  return wrk.format("GET", paths[lo])
end
EOF
}

# CPU seconds (user + system) of a list of processes.
cpu_of() { for p in "$@"; do awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null || echo 0; done | awk -v t="$(getconf CLK_TCK)" '{ s += $1 } END { printf "%.4f", s / t }'; }
nginx_pids() { local m; m="$(cat "$work/nginx/nginx.pid")"; echo "$m" $(pgrep -P "$m"); }

start_server() {  # cpus diag-file
  server_port="$(free_port)"
  # No console logs in: a password digest nobody knows, so that the start writes none of its own.
  printf '{"ListenPort": %d, "LogPath": "%s/run.log", "LoginPwd": "%s", "MapServiceFlag": 1, "MapServicePath": "%s/maps", "MapServiceAuthFlag": 0%s}\n' \
    "$server_port" "$work" "$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)" "$work" \
    "${KMAP_BENCH_CACHE_MB:+, \"MapTileCacheMB\": $KMAP_BENCH_CACHE_MB}${KMAP_BENCH_READERS:+, \"MapTileReaders\": $KMAP_BENCH_READERS}" >"$work/settings.json"
  local pin=()
  [ -n "$1" ] && pin=(taskset -c "$1")
  # Started without a wrapping shell, so that $! is the server itself.
  KMAP_DIAG_LOG="$2" "${pin[@]}" "$server_bin" run --settings "$work/settings.json" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$server_port),0.2)" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the server did not start: $(tail -3 "$work/server.err")"
}

# A private nginx as a fast static server: its own prefix, config and port;
# one worker per server core, pinned when the layout pins; open file
# descriptors cached; keep-alive without a request limit; no access log;
# files sent with sendfile.
start_nginx() {  # cpus cores
  nginx_port="$(free_port)"
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  local affinity=""
  if [ -n "$1" ]; then
    affinity="worker_cpu_affinity $(python3 -c '
import sys
cpus = []
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    cpus += range(int(lo), int(hi or lo) + 1)
width = max(cpus) + 1
print(" ".join("".join("1" if i == c else "0" for i in reversed(range(width))) for c in cpus))
' "$1");"
  fi
  cat >"$work/nginx/nginx.conf" <<EOF
daemon on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
worker_processes $2;
$affinity
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=$((tiles * 2)) inactive=300s;
  open_file_cache_valid 300s;
  open_file_cache_errors on;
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
  on_cpus "$1" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" ||
    fail "nginx did not start"
  local got
  got="$(python3 - "$nginx_port" "$(head -1 "$work/paths.txt")" <<'EOF'
import sys, urllib.request
print(len(urllib.request.urlopen("http://127.0.0.1:%s%s" % (sys.argv[1], sys.argv[2])).read()))
EOF
)" || fail "nginx does not answer"
  [ "$got" = "$(head -1 "$work/tiles.txt" | cut -d' ' -f4)" ] || fail "nginx serves wrong bytes"
}

field() { grep -o " $1=[0-9.]*" | head -1 | cut -d= -f2; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# Our load, one run: prints the load generator's line.
run_ours() {  # load-cpus clients mix seed
  local out
  out="$(on_cpus "$1" "$build/bench/mapdata/kmap_tile_load" --port "$server_port" --map "$map" --list "$work/tiles.txt" \
    --tiles "$work/tiles" --clients "$2" --seconds "$seconds" --warmup "$warmup" --label kmap --mix "$3" \
    --zipf "$zipf" --verify "$verify" --server-pid "$server_pid" --seed "$4")" || fail "our server, $3 mix, $2 clients: $out"
  echo "$out"
}

# nginx, one run after the same warm-up as ours: prints
# "nginx mix=M clients=N requests=R tiles_per_s=X server_cpu_us_per_tile=C".
run_nginx() {  # load-cpus clients mix seed
  local threads=$(( $2 < 2 ? $2 : 2 )) paths="$work/paths.txt" skew=0 out before after
  [ "$3" = zipf ] && paths="$work/zipf_paths.txt" && skew=1
  wrk_script "$paths" "$skew" "$4" >"$work/wrk.lua"
  on_cpus "$1" wrk -t "$threads" -c "$2" -d "${warmup}s" -s "$work/wrk.lua" "http://127.0.0.1:$nginx_port/" >/dev/null ||
    fail "wrk warm-up"
  before="$(cpu_of $(nginx_pids))"
  out="$(on_cpus "$1" wrk -t "$threads" -c "$2" -d "${seconds}s" -s "$work/wrk.lua" "http://127.0.0.1:$nginx_port/")" ||
    fail "wrk: $out"
  after="$(cpu_of $(nginx_pids))"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    fail "nginx, $3 mix, $2 clients: $(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr '\n' ' ')"
  fi
  local requests rps
  requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
  rps="$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")"
  [ -n "$requests" ] && [ "$requests" -gt 0 ] || fail "nginx, $3 mix, $2 clients: no request answered"
  awk -v m="$3" -v n="$2" -v r="$requests" -v x="$rps" -v c="$(awk -v a="$after" -v b="$before" 'BEGIN { print a - b }')" \
    'BEGIN { printf "nginx mix=%s clients=%d requests=%d tiles_per_s=%d server_cpu_us_per_tile=%.1f\n", m, n, r, x, c * 1e6 / r }'
}

summary=()
cipher_lines=""
for layout in $layouts; do
  case "$layout" in
    pinned) server_cpus="$server_cpus_pinned"; load_cpus="$load_cpus_pinned"; prefix="" ;;
    shared) server_cpus=""; load_cpus=""; prefix="shared_" ;;
    *) fail "unknown layout $layout" ;;
  esac
  server_cores="$(on_cpus "$server_cpus" nproc)"
  start_nginx "$server_cpus" "$server_cores"
  declare -A batch_seen=()
  for n in "${counts[@]}"; do
    : >"$work/kmap_uniform.txt"; : >"$work/kmap_zipf.txt"; : >"$work/nginx_uniform.txt"; : >"$work/nginx_zipf.txt"
    start_server "$server_cpus" "$work/diag_${layout}_$n.txt"
    for r in $(seq 1 "$rounds"); do
      for mix in uniform zipf; do
        run_ours "$load_cpus" "$n" "$mix" "$r" | tee -a "$work/kmap_$mix.txt"
        run_nginx "$load_cpus" "$n" "$mix" "$r" | tee -a "$work/nginx_$mix.txt"
      done
    done
    stop_server
    # "tile readers: R readers took B batches of N requests, S a batch; tile cache C MB"
    readers_line="$(grep -o 'tile readers: .*' "$work/diag_${layout}_$n.txt" | tail -1)"
    seen="$(sed -n 's/.*, \([0-9.]*\) a batch.*/\1/p' <<<"$readers_line")"
    [ -n "$seen" ] || fail "the server logged no tile reader figures (diagnostic log $work/diag_${layout}_$n.txt)"
    server_readers="$(awk '{ print $3 }' <<<"$readers_line")"
    server_cache_mb="$(sed -n 's/.*tile cache \([0-9]*\) MB.*/\1/p' <<<"$readers_line")"
    batch_seen[$n]="$seen"
    for mix in uniform zipf; do
      eval "k_${mix}=$(field tiles_per_s <"$work/kmap_$mix.txt" | median)"
      eval "kc_${mix}=$(field server_cpu_us_per_tile <"$work/kmap_$mix.txt" | median)"
      eval "g_${mix}=$(field tiles_per_s <"$work/nginx_$mix.txt" | median)"
      eval "gc_${mix}=$(field server_cpu_us_per_tile <"$work/nginx_$mix.txt" | median)"
    done
    echo "$layout clients=$n medians of $rounds: kmap uniform=$k_uniform zipf=$k_zipf tiles/s" \
      "(server CPU $kc_uniform / $kc_zipf us per tile); nginx uniform=$g_uniform zipf=$g_zipf requests/s" \
      "(CPU $gc_uniform / $gc_zipf us per request); tile batch seen $seen"
    echo "$n $k_uniform $k_zipf $kc_uniform $kc_zipf $g_uniform $g_zipf $gc_uniform $gc_zipf $seen" >>"$work/medians_$layout.txt"
  done
  stop_nginx

  # The cipher on one of the server's cores, at batch 1, 16 and each batch seen.
  batches="1,16"
  for n in "${counts[@]}"; do
    batches="$batches,$(awk -v b="${batch_seen[$n]}" 'BEGIN { r = int(b + 0.5); print (r < 1 ? 1 : r) }')"
  done
  batches="$(tr , '\n' <<<"$batches" | awk '!seen[$1]++' | paste -sd,)"
  cipher="$(on_cpus "${server_cpus:+${server_cpus%%[,-]*}}" "$build/bench/mapdata/kmap_tile_limit" --list "$work/tiles.txt" \
    --seconds 4 --batches "$batches" --working-set-mb "${KMAP_BENCH_WORKING_SET_MB:-256}")" || fail "kmap_tile_limit"
  echo "$cipher"
  lanes="$(grep -o 'lanes=[a-z0-9]*' <<<"$cipher" | head -1 | cut -d= -f2)"
  cipher_us() { grep "^cipher_ceiling batch=$1 " <<<"$cipher" | field us_per_reply; }
  setup="layout=$layout server_cpus=${server_cpus:-all} load_cpus=${load_cpus:-all} server_cores=$server_cores"
  setup="$setup tiles=$tiles tile_bytes=$tile_min-$tile_max mean_tile_bytes=$mean_bytes"
  setup="$setup cache_mb=$server_cache_mb readers=$server_readers"
  setup="$setup page_size=${KMAP_BENCH_PAGE_SIZE:-default} zipf=$zipf lanes=$lanes rounds=$rounds seconds=$seconds"
  summary+=("${prefix}cipher_us_batch1=$(cipher_us 1)" "${prefix}cipher_us_batch16=$(cipher_us 16)")
  while read -r n ku kz kcu kcz gu gz gcu gcz seen; do
    b="$(awk -v b="$seen" 'BEGIN { r = int(b + 0.5); print (r < 1 ? 1 : r) }')"
    c="$(cipher_us "$b")"
    line="$(awk -v n="$n" -v ku="$ku" -v kz="$kz" -v gu="$gu" -v gz="$gz" -v gcu="$gcu" -v gcz="$gcz" -v c="$c" \
      -v k="$server_cores" -v seen="$seen" -v b="$b" 'BEGIN {
        fu = k * 1e6 / (c + gcu); fz = k * 1e6 / (c + gcz)
        printf "ratio clients=%d floor_uniform_tiles_per_s=%.0f floor_skewed_tiles_per_s=%.0f floor_ratio_uniform=%.3f floor_ratio_skewed=%.3f nginx_ratio_uniform=%.3f nginx_ratio_skewed=%.3f batch_seen=%.2f cipher_us_at_batch_%d=%.2f nginx_cpu_us_uniform=%.1f nginx_cpu_us_skewed=%.1f",
          n, fu, fz, ku / fu, kz / fz, (gu > 0 ? ku / gu : 0), (gz > 0 ? kz / gz : 0), seen, b, c, gcu, gcz }')"
    echo "$line $setup"
    summary+=("${prefix}floor_ratio_uniform_$n=$(field floor_ratio_uniform <<<" ${line#ratio }")"
      "${prefix}floor_ratio_skewed_$n=$(field floor_ratio_skewed <<<" ${line#ratio }")"
      "${prefix}nginx_ratio_$n=$(field nginx_ratio_uniform <<<" ${line#ratio }")"
      "${prefix}nginx_ratio_skewed_$n=$(field nginx_ratio_skewed <<<" ${line#ratio }")"
      "${prefix}cpu_us_per_tile_$n=$kcu" "${prefix}cpu_us_per_tile_skewed_$n=$kcz"
      "${prefix}nginx_cpu_us_per_request_$n=$gcu" "${prefix}batch_seen_$n=$seen" "${prefix}cipher_us_batch_seen_$n=$c")
  done <"$work/medians_$layout.txt"
  unset batch_seen
done
echo "summary ${summary[*]}"
