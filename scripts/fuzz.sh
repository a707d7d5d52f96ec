#!/usr/bin/env bash
# Builds the PST fuzzer with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz and runs it for SECONDS (default 60) on a seed corpus made from small real files
# and damaged variants of them. Exits non-zero when the fuzzer finds a crash; the input is kept
# as build-fuzz/crash-* (add it to fuzz/corpus and to the damage tests once fixed).
# Needs: clang, libclang-rt-14-dev (the fuzzer runtime), python3.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
fixtures=${QUARVEL_FIXTURES:-$PWD/../shared/fixtures}
jobs=${JOBS:-8}

flags="-fsanitize=fuzzer-no-link -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARVEL_BUILD_FUZZ=ON -DQUARVEL_BUILD_TESTS=OFF -DQUARVEL_SANITIZE=ON -DQUARVEL_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" --target pst_fuzzer -j "$jobs"

# Seeds: the small real files, truncated and bit-flipped copies, and the committed inputs.
corpus="$build/corpus"
rm -rf "$corpus" && mkdir -p "$corpus"
cp fuzz/corpus/* "$corpus"/ 2>/dev/null || true
for f in Empty.pst passworded.pst; do
  [ -f "$fixtures/$f" ] || continue
  python3 - "$fixtures/$f" "$corpus" <<'PY'
import os, random, sys
src, out = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
name = os.path.basename(src)
open(os.path.join(out, name), 'wb').write(data)
for n in (512, 600, 0x4400, 0x9400, len(data) // 2):
    open(os.path.join(out, f'{name}.trunc{n}'), 'wb').write(data[:n])
rng = random.Random(name)
for i in range(6):
    b = bytearray(data)
    for _ in range(4):
        b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
    open(os.path.join(out, f'{name}.flip{i}'), 'wb').write(bytes(b))
PY
done

mkdir -p "$build/findings"
set +e
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz/pst_fuzzer" "$build/findings" "$corpus" \
  -max_total_time="$seconds" -max_len=300000 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" -print_final_stats=1
status=$?
set -e
if [ $status -ne 0 ]; then
  echo "fuzz.sh: the fuzzer found a problem (exit $status); see $build/crash-* or $build/timeout-*" >&2
  exit $status
fi
echo "fuzz.sh: no crash in ${seconds}s"
