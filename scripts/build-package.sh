#!/usr/bin/env bash
# Builds the Debian package of KMapService with CPack and prints its path.
#   scripts/build-package.sh                 a release build of its own in build-package/
#   scripts/build-package.sh --build-dir D   package the program of an existing build folder D
# Install it with: sudo apt-get install ./kmapservice_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=$2; shift 2 ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "$build_dir" ]; then
  build_dir=build-package
  # The flags Debian builds its own packages with.
  hardening="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKMAP_BUILD_TESTS=OFF -DKMAP_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$hardening" "-DCMAKE_C_FLAGS=$hardening" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now" \
    "${launcher[@]}" >/dev/null
fi
cmake --build "$build_dir" --target KMapService kmap_package_docs -j "$(nproc)" >/dev/null
# CPack installs every target's rules; only the program's were built, and
# only the program and the package files have rules.
(cd "$build_dir" && cpack -G DEB >/dev/null)
ls -t "$build_dir"/kmapservice_*.deb | head -n1
