#!/usr/bin/env bash
# Runs libFuzzer targets:
#   scripts/run-fuzz.sh TARGET [SECONDS] [libFuzzer options...]   one target
#   scripts/run-fuzz.sh all [SECONDS]                             every target, one after another
# e.g. scripts/run-fuzz.sh codec_decode_object 600
# The corpus grows under var/fuzz/TARGET/corpus, seeded from the target's
# folder fuzz/AREA/seeds/TARGET/ and by TARGET_seeds when that tool exists;
# crash inputs land in var/fuzz/TARGET/. A file fuzz/AREA/seeds/TARGET.options
# holds libFuzzer options the target always needs (given before the caller's).
# Each run ends with its executions.
# Targets that need a database (session_dispatch) get a private MariaDB
# instance under var/fuzz-db on port KMAP_FUZZ_DB_PORT (default 13320),
# started before the run and stopped after it.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/run-fuzz.sh TARGET|all [SECONDS] [libFuzzer options...]}
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
scripts/build-fuzz.sh

# The targets whose handlers run SQL.
needs_database() { [ "$1" = session_dispatch ]; }

db_dir=var/fuzz-db
db_started=
start_database() {
  [ -z "$db_started" ] || return 0
  scripts/mariadb.sh start "$db_dir" "${KMAP_FUZZ_DB_PORT:-13320}"
  db_started=1
  trap 'scripts/mariadb.sh stop "$db_dir"' EXIT
  # The fuzzer's own database next to the server's, granted to its account.
  mariadb --no-defaults --socket="$db_dir/mysqld.sock" -u "$(id -un)" <<SQL
create database if not exists kmap_fuzz character set utf8mb4;
grant all on kmap_fuzz.* to 'kmap'@'127.0.0.1';
grant all on kmap_fuzz.* to 'kmap'@'localhost';
SQL
  while IFS= read -r assignment; do export "${assignment?}"; done < <(scripts/mariadb.sh env "$db_dir")
  export KMAP_FUZZ_DB_NAME=kmap_fuzz
}

run_one() {
  local name=$1
  shift
  if needs_database "$name"; then start_database; fi
  local binary seeds work options=()
  binary=$(find build-fuzz/fuzz -type f -name "${name}_fuzzer" | head -n 1)
  [ -n "$binary" ] || { echo "run-fuzz: no fuzz target ${name}_fuzzer" >&2; return 1; }
  work=var/fuzz/$name
  mkdir -p "$work/corpus"
  for dir in fuzz/*/seeds/"$name"; do
    [ -d "$dir" ] && cp -n "$dir"/* "$work/corpus/" 2>/dev/null || true
  done
  for file in fuzz/*/seeds/"$name".options; do
    [ -f "$file" ] && read -r -a options <"$file"
  done
  seeds=$(find build-fuzz/fuzz -type f -name "${name}_seeds" | head -n 1)
  [ -z "$seeds" ] || "$seeds" "$work/corpus"
  "$binary" "$work/corpus" -max_total_time="$seconds" -artifact_prefix="$work/" -print_final_stats=1 "${options[@]}" "$@"
}

if [ "$target" = all ]; then
  status=0
  for binary in $(find build-fuzz/fuzz -type f -name '*_fuzzer' | sort); do
    name=$(basename "$binary" _fuzzer)
    echo "== $name"
    run_one "$name" "$@" || status=1
  done
  exit $status
fi
run_one "$target" "$@"
