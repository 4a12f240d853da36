#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

build_and_test() {   # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j 1
}

echo "== normal build =="
build_and_test build
echo "== sanitizer build =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build_and_test build-asan -DSANITIZE=ON

if compgen -G "fuzz/*/fuzz_*.cpp" >/dev/null; then
  echo "== fuzz targets =="
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DBUILD_FUZZ=ON -DBUILD_TESTS=OFF -DBUILD_PROGRAMS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
  scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-5}"
fi
