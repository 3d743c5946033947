#!/usr/bin/env bash
# Installs what is missing, builds, prepares the demo under var/demo (settings,
# map data, a private MariaDB with a demo account) and runs the server in the
# foreground under the management console. Ctrl-C stops the server and then
# the database.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
scripts/prepare-demo.sh
trap 'scripts/mariadb.sh stop var/demo/db' EXIT
# The management console with the server running inside it; it prints its
# address (and opens it where a desktop runs). `build/KMapService run` is the
# same server without the console.
settings=var/demo/settings.json
console_out=var/demo/console.out
(umask 077 && : >"$console_out")  # it holds the console's token
build/KMapService console --start --settings "$settings" >"$console_out" &
console_pid=$!
# A background command does not get the terminal's Ctrl-C: pass it on.
trap 'kill -TERM "$console_pid" 2>/dev/null || true' INT TERM
for _ in $(seq 100); do grep -q '^console: ' "$console_out" && break; sleep 0.1; done
setting() { build/KMapService config get "$1" --settings "$settings"; }
cat <<SUMMARY

KMapService demo
  client port:     $(setting ListenAddress):$(setting ListenPort) (map clients and the management console program; this machine only)
  console:         $(sed -n 's/^console: //p' "$console_out")
  metrics:         http://127.0.0.1:$(setting MetricsPort)/metrics
  demo account:    demo / demo (id 1001; machine codes 1 and 2)
  administrator:   the password is in var/demo/admin-password
  database:        $(setting MysqlHost), account kmap, password in var/demo/db/password
Ctrl-C stops the demo.
SUMMARY
wait "$console_pid" || true
wait "$console_pid" 2>/dev/null || true
