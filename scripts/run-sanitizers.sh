#!/usr/bin/env bash
# Builds the tests with sanitizers into a folder of their own and runs them
# against a private test database:
#
#   scripts/run-sanitizers.sh [asan|tsan] [gtest filter]
#
# asan (the default): AddressSanitizer and UndefinedBehaviorSanitizer, every
#   test, in build-asan/.
# tsan: ThreadSanitizer, the engine, session and database tests (the code
#   that runs on more than one thread), in build-tsan/.
#
# The server processes the tests start are built the same way. Any report,
# from a test or from a server it started, fails the run; the reports stay in
# var/sanitizers/MODE/.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-asan}
filter=${2:-}

case "$mode" in
  asan)
    # Undefined behaviour is reported and the test goes on, so that one run
    # lists every finding; any report still fails the run.
    flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
    build=build-asan
    ;;
  tsan)
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    build=build-tsan
    ;;
  *)
    echo "usage: scripts/run-sanitizers.sh [asan|tsan] [gtest filter]" >&2
    exit 2
    ;;
esac

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKMAP_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="${flags%% -fno*}" >/dev/null

# Tests left to the normal build, each for a reason of the sanitizer, not of
# the code: the sanitizers' shadow memory inflates the resident size that one
# test bounds, and slows a failing start beyond the 1.5 s another one times.
excluded="ServerTest.PeerThatNeverReadsIsHeldToItsShare:ServerLifecycle.TakenPortFailsWithOneLine"

if [ "$mode" = tsan ]; then
  binaries=(net/net_unit_tests net/net_server_tests session/session_unit_tests session/session_server_tests
            session/session_access_tests db/db_tests db/db_server_tests db/object_store_tests)
  targets=(KMapService)
  for b in "${binaries[@]}"; do targets+=("${b#*/}"); done
  cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"
else
  cmake --build "$build" -j "$(nproc)"
  mapfile -t binaries < <(cd "$build/tests" && find . -type f -name '*_tests' -perm -u+x | sed 's|^\./||' | sort)
fi

reports="$PWD/var/sanitizers/$mode"
rm -rf "$reports"
mkdir -p "$reports"
# allocator_may_return_null: the allocation tests ask for more than any
# machine has and expect the null answer a real allocator gives.
export ASAN_OPTIONS="log_path=$reports/report allocator_may_return_null=1 detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="log_path=$reports/report print_stacktrace=1 ${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="log_path=$reports/report halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

db_dir=var/sanitizer-db
scripts/mariadb.sh start "$db_dir" "${KMAP_TEST_DB_PORT:-13309}"
trap 'scripts/mariadb.sh stop "$db_dir"' EXIT
while IFS= read -r assignment; do export "${assignment?}"; done < <(scripts/mariadb.sh env "$db_dir")

status=0
for b in "${binaries[@]}"; do
  echo "== $b"
  # From its own folder, as the test runner starts it.
  (cd "$build/tests/$(dirname "$b")" && "./$(basename "$b")" --gtest_brief=1 --gtest_filter="${filter:-*}-$excluded") ||
    status=1
done
# A finding is an error or a race. The allocation tests' requests for more
# memory than any machine has only leave a warning, which is not one.
findings=$(grep -lE "ERROR|runtime error|WARNING: ThreadSanitizer" "$reports"/report* 2>/dev/null || true)
if [ -n "$findings" ]; then
  echo "sanitizer reports:" >&2
  cat $findings >&2
  status=1
fi
[ $status = 0 ] && echo "$mode: clean"
exit $status
