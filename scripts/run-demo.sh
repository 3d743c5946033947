#!/usr/bin/env bash
# Installs what is missing, builds, prepares the demo settings under var/demo
# and runs the server in the foreground (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
scripts/prepare-demo.sh
exec build/KMapService run --settings var/demo/settings.json
