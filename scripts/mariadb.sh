#!/usr/bin/env bash
# A private MariaDB instance for the demo and the tests: its own data folder,
# socket and port, listening on loopback only.
#
#   scripts/mariadb.sh start DIR [PORT]   initialise DIR on first use, start, create kasrv and the account
#   scripts/mariadb.sh stop DIR
#   scripts/mariadb.sh env DIR            print the connection settings as shell assignments
#
# The server account is kmap / the password stored in DIR/password (made at
# first start). The instance runs as the calling user.
set -euo pipefail

action=${1:?usage: mariadb.sh start|stop|env DIR [PORT]}
dir=$(mkdir -p "${2:?data folder required}" && cd "$2" && pwd)
port=${3:-${KMAP_DB_PORT:-13306}}
sock="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"
user=$(id -un)

client() { mariadb --no-defaults --socket="$sock" -u "$user" "$@"; }

running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

start() {
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; exit 1; }
  fi
  # Readable by its owner only, like every file that holds a password.
  [ -f "$dir/password" ] || (umask 077 && head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/password")
  chmod 600 "$dir/password"
  if ! running; then
    [ -f "$dir/port" ] && [ "$(cat "$dir/port")" != "$port" ] && rm -f "$pidfile"
    echo "$port" >"$dir/port"
    # A session of its own: a Ctrl-C meant for the server does not reach it.
    setsid mariadbd --no-defaults --datadir="$dir/data" --socket="$sock" --port="$port" \
      --bind-address=127.0.0.1 --pid-file="$pidfile" --user="$user" \
      --max-allowed-packet=64M --skip-name-resolve --log-error="$dir/error.log" \
      --innodb-buffer-pool-size=64M --innodb-log-file-size=16M >/dev/null 2>&1 &
    for _ in $(seq 1 300); do
      client -e "select 1" >/dev/null 2>&1 && break
      sleep 0.1
    done
    client -e "select 1" >/dev/null 2>&1 || { echo "MariaDB did not start; see $dir/error.log" >&2; tail -20 "$dir/error.log" >&2; exit 1; }
  fi
  local pw
  pw=$(cat "$dir/password")
  client <<SQL
create database if not exists kasrv character set utf8mb4;
create user if not exists 'kmap'@'127.0.0.1' identified by '$pw';
create user if not exists 'kmap'@'localhost' identified by '$pw';
grant all on kasrv.* to 'kmap'@'127.0.0.1';
grant all on kasrv.* to 'kmap'@'localhost';
SQL
}

stop() {
  if running; then
    local pid
    pid=$(cat "$pidfile")
    kill "$pid"
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

case "$action" in
  start) start ;;
  stop) stop ;;
  env)
    echo "KMAP_DB_HOST=127.0.0.1:$(cat "$dir/port")"
    echo "KMAP_DB_USER=kmap"
    echo "KMAP_DB_PASSWORD=$(cat "$dir/password")"
    echo "KMAP_DB_SOCKET=$sock"
    ;;
  *) echo "usage: mariadb.sh start|stop|env DIR [PORT]" >&2; exit 2 ;;
esac
