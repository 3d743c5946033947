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
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
filter=${1:-*}
status=0
for t in build-tsan/tests/net/net_unit_tests build-tsan/tests/net/net_server_tests; do
  "$t" --gtest_filter="$filter" || status=1
done
exit $status
