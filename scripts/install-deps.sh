#!/usr/bin/env bash
# Installs the Debian packages that the build, the demo and the tests need,
# skipping those already present. Safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang-format  # clang-format: the test run checks the sources' format
  libssl-dev zlib1g-dev libsqlite3-dev
  nlohmann-json3-dev libcpp-httplib-dev libsystemd-dev libmariadb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client
  chromium nodejs fonts-wqy-microhei  # the console's browser tests (playwright-core drives Debian's Chromium)
  libjs-leaflet  # the map of the console's administration page, served from /usr/share/javascript/leaflet
  dpkg-dev lintian systemd adduser python3  # the Debian package: dpkg-shlibdeps, its checks, systemd-analyze
  prometheus  # promtool checks the /metrics page
  galera-4 haproxy rsync iproute2  # scripts/run-cluster.sh: Galera, its rsync state transfer (checks its port with ss), the front
  redis-server libhiredis-dev  # cluster mode: who is online where, pushes between nodes
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm comes with some Node builds and as a package of its own with Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
