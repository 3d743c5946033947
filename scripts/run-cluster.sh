#!/usr/bin/env bash
# A whole cluster on loopback, for trying cluster mode and for its tests:
# three MariaDB Galera nodes, Redis, three KMapService nodes (each talking
# to one Galera node) and HAProxy in front of them.
#
#   scripts/run-cluster.sh            runs until Ctrl-C or SIGTERM, then stops everything it started
#
# Ports come from KMAP_CLUSTER_BASE_PORT (default 1616), one after another:
#   base        HAProxy, the clients' front (mode tcp, leastconn, PROXY v2)
#   base+1..3   KMapService nodes 1..3
#   base+4      Redis
#   base+5..7   Galera nodes 1..3 (MariaDB clients)
#   base+8..10  their group communication, base+11..13 their incremental
#               state transfer, base+14..16 their full state transfer (rsync)
# Everything lives under KMAP_CLUSTER_DIR (default var/cluster), made anew
# at each start: the Galera data folders, the node settings, the logs and
# the password files (mode 0600). No system service or system file is
# touched; every process runs as the calling user.
#
# Once up it prints one line per part and then "ready":
#   galera N 127.0.0.1:PORT SOCKET / redis 127.0.0.1:PORT / node N 127.0.0.1:PORT
#   front 127.0.0.1:PORT / admin-password-file PATH / db-user NAME / db-password-file PATH
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

base=${KMAP_CLUSTER_BASE_PORT:-1616}
dir=${KMAP_CLUSTER_DIR:-var/cluster}
provider=/usr/lib/galera/libgalera_smm.so
user=$(id -un)
# Run as root, the state transfer's rsync daemon drops to "nobody" and
# could not write a data folder of root's; so the databases run as nobody
# then (an existing account, nothing is made). Otherwise as the caller.
db_user_os=$user
[ "$(id -u)" -eq 0 ] && db_user_os=nobody

front_port=$base
node_port() { echo $((base + $1)); }
redis_port=$((base + 4))
galera_port() { echo $((base + 4 + $1)); }
gcomm_port() { echo $((base + 7 + $1)); }
ist_port() { echo $((base + 10 + $1)); }
sst_port() { echo $((base + 13 + $1)); }

scripts/install-deps.sh
command -v redis-server >/dev/null || { echo "redis-server is missing" >&2; exit 1; }
[ -x build/KMapService ] || {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target KMapService
}

rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Every process started, in start order; stopped in the reverse order.
pids=()
stopping=0
stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
}
trap 'stop_all; exit 0' INT TERM
trap stop_all EXIT

fail() {
  echo "$1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -30 "$2" >&2
  exit 1
}

wait_for_port() {  # PORT LOG PID
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || fail "a process of the cluster ended; see $2" "$2"
    sleep 0.1
  done
  fail "nothing listens on $1; see $2" "$2"
}

secret() { head -c 15 /dev/urandom | base64 | tr -d '/+='; }
write_private() {  # FILE TEXT
  (umask 077 && printf '%s\n' "$2" >"$1")
  chmod 600 "$1"
}

# --- Galera: node 1 bootstraps a new cluster, nodes 2 and 3 join it and
# receive its state by rsync, one after another.
cluster_address="gcomm://127.0.0.1:$(gcomm_port 1),127.0.0.1:$(gcomm_port 2),127.0.0.1:$(gcomm_port 3)"
start_galera() {  # N [--wsrep-new-cluster]
  local n=$1 g="$dir/galera$1"
  mkdir -p "$g"
  chown "$db_user_os" "$g"
  mariadb-install-db --no-defaults --datadir="$g/data" --user="$db_user_os" \
    --auth-root-authentication-method=socket --skip-test-db >"$g/install.log" 2>&1 ||
    fail "mariadb-install-db failed; see $g/install.log" "$g/install.log"
  # A session of its own, so that a Ctrl-C reaches the database only
  # through stop_all, after the nodes that use it.
  setsid mariadbd --no-defaults --datadir="$g/data" --socket="$g/mysqld.sock" --port="$(galera_port "$n")" \
    --bind-address=127.0.0.1 --pid-file="$g/mysqld.pid" --user="$db_user_os" --log-error="$g/error.log" \
    --max-allowed-packet=64M --skip-name-resolve --innodb-buffer-pool-size=64M \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name=kmap-cluster \
    --wsrep-cluster-address="$cluster_address" --wsrep-node-name="galera$n" \
    --wsrep-node-address="127.0.0.1:$(gcomm_port "$n")" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(gcomm_port "$n");ist.recv_addr=127.0.0.1:$(ist_port "$n");gcache.size=64M" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$(sst_port "$n")" \
    "${@:2}" >"$g/stdout.log" 2>&1 &
  pids+=($!)
  local pid=$!
  for _ in $(seq 1 1200); do
    [ "$(mariadb --no-defaults --socket="$g/mysqld.sock" -u "$user" -N -e \
      "select variable_value from information_schema.global_status where variable_name='wsrep_ready'" 2>/dev/null)" = ON ] &&
      return 0
    kill -0 "$pid" 2>/dev/null || fail "Galera node $n ended; see $g/error.log" "$g/error.log"
    sleep 0.1
  done
  fail "Galera node $n is not ready; see $g/error.log" "$g/error.log"
}
start_galera 1 --wsrep-new-cluster
start_galera 2
start_galera 3

# The servers' account, made on node 1 and replicated to the others.
db_user=kmap
db_password=$(secret)
db_password_file="$dir/db-password"
write_private "$db_password_file" "$db_password"
mariadb --no-defaults --socket="$dir/galera1/mysqld.sock" -u "$user" <<SQL
create database if not exists kasrv character set utf8mb4;
create user '$db_user'@'127.0.0.1' identified by '$db_password';
create user '$db_user'@'localhost' identified by '$db_password';
grant all on kasrv.* to '$db_user'@'127.0.0.1';
grant all on kasrv.* to '$db_user'@'localhost';
SQL

# --- Redis: who is online where, and the pushes between nodes. Up before
# the nodes, which refuse to start without it.
mkdir -p "$dir/redis"
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$dir/redis" --save "" --appendonly no \
  --logfile "$dir/redis/redis.log" --daemonize no >/dev/null 2>&1 &
pids+=($!)
wait_for_port "$redis_port" "$dir/redis/redis.log" "$!"

# --- KMapService nodes, one per Galera node, one administrator password.
admin_password_file="$dir/admin-password"
write_private "$admin_password_file" "$(secret)"
for n in 1 2 3; do
  k="$dir/node$n"
  mkdir -p "$k"
  settings="$k/settings.json"
  kmap() { build/KMapService config --settings "$settings" set "$@" >/dev/null; }
  kmap LogPath "$k/KMapService.log"
  kmap ListenAddress 127.0.0.1
  kmap ListenPort "$(node_port "$n")"
  kmap ServiceRunMode 1
  # One upload folder for all nodes: an upload started on one node is
  # finished on whichever node the client reconnects to.
  kmap AttaTmpPath "$dir/atta_tmp"
  kmap AdminPasswordFile "$admin_password_file"
  kmap LoginPwd "$(cat "$admin_password_file")"
  kmap UserServiceFlag 1
  kmap MysqlHost "127.0.0.1:$(galera_port "$n")"
  kmap MysqlUser "$db_user"
  kmap MysqlPwd "$db_password"
  kmap ClusterNodeId "$n"
  kmap RedisAddress "127.0.0.1:$redis_port"
  # HAProxy (on this machine) opens every connection with a PROXY v2 header.
  kmap ProxyProtocolFrom 127.0.0.1
  build/KMapService run --settings "$settings" >"$k/stdout.log" 2>&1 &
  pids+=($!)
  wait_for_port "$(node_port "$n")" "$k/stdout.log" "$!"
done

# --- HAProxy: the clients' one address. The health check is a connection
# that carries the PROXY header too (check-send-proxy), as a client's does.
cat >"$dir/haproxy.cfg" <<CFG
global
  maxconn 4096
defaults
  mode tcp
  timeout connect 2s
  timeout client 600s
  timeout server 600s
frontend front
  bind 127.0.0.1:$front_port
  default_backend nodes
backend nodes
  balance leastconn
  default-server send-proxy-v2 check check-send-proxy inter 1s fall 2 rise 1
  server node1 127.0.0.1:$(node_port 1)
  server node2 127.0.0.1:$(node_port 2)
  server node3 127.0.0.1:$(node_port 3)
CFG
haproxy -f "$dir/haproxy.cfg" -db >"$dir/haproxy.log" 2>&1 &
pids+=($!)
wait_for_port "$front_port" "$dir/haproxy.log" "$!"

for n in 1 2 3; do echo "galera $n 127.0.0.1:$(galera_port "$n") $dir/galera$n/mysqld.sock"; done
echo "redis 127.0.0.1:$redis_port"
for n in 1 2 3; do echo "node $n 127.0.0.1:$(node_port "$n")"; done
echo "front 127.0.0.1:$front_port"
echo "admin-password-file $admin_password_file"
echo "db-user $db_user"
echo "db-password-file $db_password_file"
echo ready

# Runs until stopped. A part that ends on its own is told once and the
# rest carry on: surviving the loss of one node is what a cluster is for
# (and what its tests try).
declare -A told=()
while true; do
  for pid in "${pids[@]}"; do
    if [ -z "${told[$pid]:-}" ] && ! kill -0 "$pid" 2>/dev/null; then
      told[$pid]=1
      echo "process $pid of the cluster ended" >&2
    fi
  done
  sleep 1 &
  wait $! || true
done
