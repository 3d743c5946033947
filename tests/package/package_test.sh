#!/usr/bin/env bash
# Builds the Debian package from this build folder, checks it with lintian,
# installs it as an operator would (apt-get install ./x.deb), checks the
# files, the service's user, the modes, the version as that user, the unit's
# hardening and syntax, a first start as the service's user, then removes
# and purges it and checks that nothing is left.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
unit=/lib/systemd/system/KMapService.service
settings=/etc/karrow/KMapService/settings.json
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
mode_of() { stat -c '%U:%G %a' "$1" 2>/dev/null || echo missing; }
expect_mode() { # expect_mode PATH "owner:group mode"
  local got; got=$(mode_of "$1")
  [ "$got" = "$2" ] && echo "ok: $1 is $2" || fail "$1 is $got, not $2"
}

[ "$(id -u)" -eq 0 ] || { echo "FAIL: the package test needs root (apt-get, adduser)" >&2; exit 1; }
for tool in apt-get dpkg-deb lintian systemd-analyze runuser python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

purge() { dpkg -s kmapservice >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kmapservice >/dev/null; true; }
stop_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
trap 'stop_server; purge' EXIT
purge  # a left-over from an interrupted run

deb=$("$source_dir/scripts/build-package.sh" --build-dir "$build_dir" | tail -n1)
deb=$(realpath "$deb")
echo "package: $deb"

echo "--- lintian"
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' || true)
echo "$lintian_out"
check "lintian reports no error" test -z "$(grep '^E:' <<<"$lintian_out")"

echo "--- install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
check "dpkg has kmapservice installed" dpkg-query -W kmapservice
expect_mode /usr/sbin/KMapService "root:root 755"
expect_mode $unit "root:root 644"
expect_mode /usr/share/man/man8/KMapService.8.gz "root:root 644"
expect_mode /usr/share/bash-completion/completions/KMapService "root:root 644"
expect_mode /usr/share/doc/kmapservice/copyright "root:root 644"

user=$(getent passwd kmapservice || true)
IFS=: read -r _ _ uid _ _ home shell <<<"$user"
check "the service's user exists" test -n "$user"
check "it is a system user (uid $uid)" test "${uid:-1000}" -lt 1000
check "its home is the state folder ($home)" test "$home" = /var/lib/KMapService
check "it cannot log in ($shell)" test "$shell" = /usr/sbin/nologin
version=$(runuser -u kmapservice -- /usr/sbin/KMapService --version)
check "--version as the service's user: $version" test "${version#KMapService }" != "$version"
check "the version is the project's" grep -q "^KMapService $(dpkg-query -W -f='${Version}' kmapservice) (" <<<"$version"

completion=$(bash -c 'source /usr/share/bash-completion/completions/KMapService
  COMP_WORDS=(KMapService con); COMP_CWORD=1; _KMapService; echo "${COMPREPLY[*]}"')
check "bash completes \"con\" to: $completion" test "$completion" = "config console"
check "the man page reads without warnings" test -z "$(man --warnings -l /usr/share/man/man8/KMapService.8.gz 2>&1 >/dev/null)"

echo "--- the unit"
exposure=$(systemd-analyze security --offline=yes $unit 2>/dev/null | sed -n 's/.*Overall exposure level for KMapService.service: \([0-9.]*\).*/\1/p')
echo "exposure: $exposure"
check "exposure $exposure is at most 2.5" python3 -c "import sys; sys.exit(not (0 < float('$exposure') <= 2.5))"
verify=$(systemd-analyze verify $unit 2>&1 || echo "exit status $?")
echo "$verify"
check "systemd-analyze verify finds nothing" test -z "$verify"

echo "--- a first start as the service's user"
# The folders systemd makes from StateDirectory=, LogsDirectory= and
# ConfigurationDirectory= before it starts the unit (no systemd runs here).
install -d -o kmapservice -g kmapservice -m 0700 /etc/karrow/KMapService /var/lib/KMapService
install -d -o kmapservice -g kmapservice -m 0750 /var/log/KMapService
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Root's config set in the user's folder leaves a file the user owns.
/usr/sbin/KMapService config set ListenPort "$port" --settings $settings >/dev/null
expect_mode $settings "kmapservice:kmapservice 600"
runuser -u kmapservice -- env STATE_DIRECTORY=/var/lib/KMapService LOGS_DIRECTORY=/var/log/KMapService \
  /usr/sbin/KMapService --service --settings $settings >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s /var/lib/KMapService/admin-password ] && break; sleep 0.1; done
sleep 0.2
check "the server listens on port $port" python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 2)"
stop_server
expect_mode /var/lib/KMapService/admin-password "kmapservice:kmapservice 600"
expect_mode /var/log/KMapService/KMapService.log "kmapservice:kmapservice 600"
expect_mode $settings "kmapservice:kmapservice 600"
check "the run log has the start" grep -q "KMapService start" /var/log/KMapService/KMapService.log

echo "--- remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kmapservice >/dev/null
check "the program is gone" test ! -e /usr/sbin/KMapService
check "the unit is gone" test ! -e $unit
check "the man page is gone" test ! -e /usr/share/man/man8/KMapService.8.gz
check "the settings stay until purge" test -e $settings

echo "--- purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kmapservice >/dev/null
check "dpkg knows no kmapservice" test -z "$(dpkg-query -W -f='${Status}' kmapservice 2>/dev/null | grep -v not-installed)"
for path in /etc/karrow /var/lib/KMapService /var/log/KMapService /usr/share/doc/kmapservice; do
  check "$path is gone" test ! -e $path
done
left=$(find /etc/systemd /var/lib/systemd /lib/systemd -iname '*KMapService*' 2>/dev/null || true)
check "no unit, link or enablement record is left: $left" test -z "$left"
check "the user is gone" test -z "$(getent passwd kmapservice || true)"
check "the group is gone" test -z "$(getent group kmapservice || true)"

trap - EXIT
[ "$failures" -eq 0 ] && echo "package test passed" || { echo "$failures check(s) failed" >&2; exit 1; }
