#!/usr/bin/env bash
# The whole test run: installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# The libFuzzer targets only build here (where clang is present); they are
# run by hand with scripts/run-fuzz.sh, never as part of the tests.
scripts/build-fuzz.sh --if-available
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
