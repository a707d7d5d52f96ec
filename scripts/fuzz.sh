#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz and runs two of them side by side, one process each, for SECONDS each (default
# 60): so the run takes SECONDS of wall time plus the build (CI passes 60 through
# scripts/test.sh FUZZ_SECONDS).
#   pst_fuzzer       reads PST files: seeds are small real files, damaged variants of them and
#                    fuzz/corpus/
#   pst_json_fuzzer  makes PST files from pst dump JSON as `quarvel pst make` does: seeds are
#                    fuzz/corpus-json/ (dumps of small files, and inputs that once failed),
#                    with the words of the format in fuzz/pst_json.dict
# A long run, ten minutes each: scripts/fuzz.sh 600
# Exits non-zero when a fuzzer finds a problem; its input is kept as build-fuzz/crash-*,
# build-fuzz/timeout-* (PST reader) or build-fuzz/json-crash-*, build-fuzz/json-timeout-*
# (JSON reader). Once fixed, add it to fuzz/corpus or fuzz/corpus-json and to a test that
# reads it. Logs: build-fuzz/pst_fuzzer.log, build-fuzz/pst_json_fuzzer.log.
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
cmake --build "$build" --target pst_fuzzer pst_json_fuzzer -j "$jobs"

# PST seeds: the small real files, truncated and bit-flipped copies, and the committed inputs.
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

# JSON seeds: the committed documents. The fuzzer makes its files under its own TMPDIR.
json_corpus="$build/corpus-json"
rm -rf "$json_corpus" "$build/json-tmp" && mkdir -p "$json_corpus" "$build/json-tmp"
cp fuzz/corpus-json/* "$json_corpus"/

mkdir -p "$build/findings" "$build/findings-json"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
set +e
"$build/fuzz/pst_fuzzer" "$build/findings" "$corpus" \
  -max_total_time="$seconds" -max_len=300000 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" -print_final_stats=1 > "$build/pst_fuzzer.log" 2>&1 &
pst_pid=$!
TMPDIR="$PWD/$build/json-tmp" "$build/fuzz/pst_json_fuzzer" "$build/findings-json" "$json_corpus" \
  -dict=fuzz/pst_json.dict -max_total_time="$seconds" -max_len=300000 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/json-" -print_final_stats=1 > "$build/pst_json_fuzzer.log" 2>&1 &
json_pid=$!
wait $pst_pid
pst_status=$?
wait $json_pid
json_status=$?
set -e
status=0
for run in "pst_fuzzer:$pst_status" "pst_json_fuzzer:$json_status"; do
  name=${run%%:*} code=${run##*:}
  if [ "$code" -ne 0 ]; then
    tail -n 60 "$build/$name.log" >&2
    echo "fuzz.sh: $name found a problem (exit $code); see $build/$name.log and its crash-* or timeout-* file" >&2
    status=$code
  fi
done
[ $status -eq 0 ] || exit $status
echo "fuzz.sh: no crash in ${seconds}s of each fuzzer"
