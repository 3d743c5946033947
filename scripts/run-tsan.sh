#!/usr/bin/env bash
# Builds the engine's tests (and the server they start) with ThreadSanitizer
# into build-tsan/ and runs them: scripts/run-tsan.sh [gtest filter]
# Any data race or lock-order report fails the run (halt_on_error).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKMAP_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan --target net_unit_tests net_server_tests KMapService -j "$(nproc)"
# Reports of the test processes and of the server processes they start go to
# var/tsan/report.PID; any such file fails the run.
rm -rf var/tsan
mkdir -p var/tsan
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$PWD/var/tsan/report ${TSAN_OPTIONS:-}"
# The shadow memory of ThreadSanitizer inflates the server's resident size,
# so the one test that bounds it is left to the normal build, as is the one
# that times a failing start against 1.5 s (TSan slows the start beyond it).
filter=${1:-*-ServerTest.PeerThatNeverReadsIsHeldToItsShare:ServerLifecycle.TakenPortFailsWithOneLine}
status=0
for t in build-tsan/tests/net/net_unit_tests build-tsan/tests/net/net_server_tests; do
  "$t" --gtest_filter="$filter" || status=1
done
if compgen -G "var/tsan/report*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  cat var/tsan/report* >&2
  status=1
fi
exit $status
