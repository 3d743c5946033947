#!/usr/bin/env bash
# Runs one libFuzzer target: scripts/run-fuzz.sh TARGET [SECONDS] [libFuzzer options...]
# e.g. scripts/run-fuzz.sh codec_decode_object 600
# The corpus grows under var/fuzz/TARGET/corpus (seeded by TARGET_seeds when
# that tool exists); crash inputs land in var/fuzz/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/run-fuzz.sh TARGET [SECONDS] [libFuzzer options...]}
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
scripts/build-fuzz.sh
binary=$(find build-fuzz/fuzz -type f -name "${target}_fuzzer" | head -n 1)
[ -n "$binary" ] || { echo "run-fuzz: no fuzz target ${target}_fuzzer" >&2; exit 1; }
work=var/fuzz/$target
mkdir -p "$work/corpus"
seeds=$(find build-fuzz/fuzz -type f -name "${target}_seeds" | head -n 1)
[ -z "$seeds" ] || "$seeds" "$work/corpus"
exec "$binary" "$work/corpus" -max_total_time="$seconds" -artifact_prefix="$work/" -print_final_stats=1 "$@"
