#!/usr/bin/env bash
# The whole test run: installs what is missing, builds, starts a private
# MariaDB instance for the database tests, runs every test, stops the instance.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# The browser tests' one Node package, at the version the lock file names.
npm ci --prefix tests/console/browser --no-audit --no-fund --loglevel=error
# The libFuzzer targets only build here (where clang is present); they are
# run by hand with scripts/run-fuzz.sh, never as part of the tests.
scripts/build-fuzz.sh --if-available

db_dir=var/test-db
scripts/mariadb.sh start "$db_dir" "${KMAP_TEST_DB_PORT:-13307}"
trap 'scripts/mariadb.sh stop "$db_dir"' EXIT
while IFS= read -r assignment; do export "${assignment?}"; done < <(scripts/mariadb.sh env "$db_dir")

ctest --test-dir build --no-tests=error --output-on-failure -j "$(nproc)" --timeout 600
