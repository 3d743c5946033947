#!/usr/bin/env bash
# Installs what is missing, builds, prepares the demo under var/demo (settings,
# map data, a private MariaDB with a demo account) and runs the server in the
# foreground. Ctrl-C stops the server and then the database.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
scripts/prepare-demo.sh
trap 'scripts/mariadb.sh stop var/demo/db' EXIT
build/KMapService run --settings var/demo/settings.json
