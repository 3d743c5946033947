#!/usr/bin/env bash
# Writes the demo settings file var/demo/settings.json (run log under var/demo).
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p var/demo
settings=var/demo/settings.json
kmap=(build/KMapService config --settings "$settings")
"${kmap[@]}" set LogPath "$PWD/var/demo/KMapService.log"
"${kmap[@]}" set ListenPort "${KMAP_DEMO_PORT:-1616}"
echo "demo settings: $settings"
