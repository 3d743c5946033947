#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/. Needs clang with its libFuzzer
# runtime (Debian: clang, libclang-rt-14-dev). With --if-available it quietly
# does nothing where that toolchain is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

have_libfuzzer() {
  command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1 || return 1
  local dir
  dir=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$dir/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1
  local rc=$?
  rm -rf "$dir"
  return $rc
}

if ! have_libfuzzer; then
  if [ "${1:-}" = "--if-available" ]; then
    echo "fuzz targets skipped: clang with libFuzzer not found"
    exit 0
  fi
  echo "build-fuzz: clang with libFuzzer is needed (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKMAP_BUILD_FUZZ=ON -DKMAP_BUILD_TESTS=OFF -DKMAP_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets -j "$(nproc)"
