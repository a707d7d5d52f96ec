#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the same tests in the
# AddressSanitizer + UndefinedBehaviorSanitizer build (skip it with QUARVEL_SKIP_SANITIZE=1),
# with the two fuzzers (PST reader, pst make JSON reader) run side by side for FUZZ_SECONDS each
# first (default 60; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

BUILD_DIR=build scripts/setup.sh

fuzz_seconds=${FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
  mkdir -p build
  if ! scripts/fuzz.sh "$fuzz_seconds" > build/fuzz.log 2>&1; then
    tail -n 60 build/fuzz.log
    exit 1
  fi
  tail -n 1 build/fuzz.log
fi

ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${QUARVEL_SKIP_SANITIZE:-0}" != 1 ]; then
  BUILD_DIR=build-asan QUARVEL_SANITIZE=ON scripts/setup.sh
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi
