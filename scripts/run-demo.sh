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
build/KMapService console --start --settings var/demo/settings.json
