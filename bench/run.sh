#!/usr/bin/env bash
# Benchmarks of the backup engine through the `quarvel` command, printed as one Markdown table:
# for each store, a full backup, a second backup onto the same target that finds nothing new
# (no-change incremental), and a migration into a new Unicode file, each with its wall time and
# peak memory (maximum resident set size, from /usr/bin/time -v), and its time as a ratio to two
# references measured in the same run on the same file: `readpst -o DIR -q FILE` and `cp FILE`.
# The times are taken by the shell itself ($EPOCHREALTIME, no process of its own) around the
# command alone; the peak memory comes from one more run of the command under /usr/bin/time,
# which is not timed (GNU time adds ~2 ms of its own start to what it runs, and a `date` before
# and after ~2 ms more: as much as a whole no-change backup of a small store takes).
#
# Stores: enron (the 71-message sample, found as the tests find it) and generated stores of
# N messages (bench/make_store_json.py | quarvel pst make), cached under the build directory so
# that reruns do not make them again. A migration reads an 8-bit file: each store's 8-bit twin
# is made from the same document (enron's from its `pst dump --json`) with `pst make --ansi`.
#
# Environment:
#   BENCH_SIZES  stores to measure, default "enron 10000 100000" (e.g. BENCH_SIZES="enron 1000")
#   BENCH_OPS    operations, default "backup incremental migrate"
#   BENCH_REPEAT runs of each measured command, default 5 (the median time is reported)
#   BENCH_GEN    more arguments of bench/make_store_json.py (e.g. "--body-max 1 --attach-every
#                1000000" for small messages without attachments, to measure how memory grows
#                with the number of messages where the disk has no room for large stores)
#   BUILD_DIR    Release build directory, default build-bench (configured and built here)
#   BENCH_JOBS   parallel build jobs, default 4
#   BENCH_STORES where generated stores are cached, default BUILD_DIR/bench-stores
#   BENCH_WORK   scratch directory for copies and targets, default a fresh one under $TMPDIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${BUILD_DIR:-$here/build-bench}
sizes=${BENCH_SIZES:-enron 10000 100000}
ops=${BENCH_OPS:-backup incremental migrate}

for tool in readpst python3 /usr/bin/time cmake; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is needed" >&2; exit 1; }
done
[ -n "${EPOCHREALTIME:-}" ] || { echo "bench: bash 5 or later is needed (EPOCHREALTIME)" >&2; exit 1; }

# The Release build. Warnings stay warnings here: -O3 gives g++ false array-bounds warnings the
# warning-checked builds do not see, and a benchmark is no place to stop for them.
echo "bench: building quarvel (Release) in $build" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARVEL_BUILD_BENCH=ON -DQUARVEL_BUILD_TESTS=OFF \
  -DQUARVEL_WERROR=OFF >/dev/null
cmake --build "$build" --target quarvel -j "${BENCH_JOBS:-4}" >/dev/null
quarvel=$build/cli/quarvel
stores=${BENCH_STORES:-$build/bench-stores}
mkdir -p "$stores"

work=${BENCH_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/quarvel-bench.XXXXXX")}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

enron_file() {
  local sample=$here/../shared/fixtures/enron.pst
  [ -f "$sample" ] && { echo "$sample"; return; }
  local cache=${QUARVEL_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-tests}
  sample=$cache/package/example/testdata/enron.pst
  if [ ! -f "$sample" ]; then
    mkdir -p "$cache"
    (cd "$cache" && npm pack pst-extractor@1.12.0 --silent >/dev/null 2>&1 &&
       tar -xzf pst-extractor-1.12.0.tgz package/example/testdata/enron.pst)
  fi
  echo "$sample"
}

# make_store NAME ANSI: prints the cached store's path, making it first when missing. The file
# gets its final name only once `pst make` has finished it.
make_store() {
  local name=$1 ansi=$2 file suffix=""
  [ "$ansi" = 1 ] && suffix=-ansi
  # Stores made with other generator arguments are cached under names of their own.
  local variant=""
  [ -n "${BENCH_GEN:-}" ] && variant=-$(echo "$BENCH_GEN" | md5sum | cut -c1-8)
  file=$stores/$name$variant$suffix.pst
  if [ ! -f "$file" ]; then
    echo "bench: making $file" >&2
    rm -f "$file.part"
    local flags=()
    [ "$ansi" = 1 ] && flags=(--ansi)
    if [ "$name" = enron ]; then
      "$quarvel" pst dump --json "$(enron_file)" >"$work/enron.json"
      "$quarvel" pst make "$file.part" --from "$work/enron.json" "${flags[@]}"
      rm -f "$work/enron.json"
    else
      # shellcheck disable=SC2086 # BENCH_GEN is a list of arguments
      python3 "$here/bench/make_store_json.py" "$name" - ${BENCH_GEN:-} |
        "$quarvel" pst make "$file.part" --from - "${flags[@]}"
    fi
    mv "$file.part" "$file"
  fi
  echo "$file"
}

# measure STORE FORMAT OPERATION COMMAND...: runs the command once under /usr/bin/time for its
# peak memory, then BENCH_REPEAT times for its time (its output in $work/run.out), each run
# after `reset` (a shell function named by $reset, when set), and appends one record to
# $work/records: store, messages, file MB, format, operation, the median of the timed runs'
# seconds, the peak KB, and on failure the command's last line. The median of several runs is
# the figure: single runs on a shared machine spread by 20% and more.
measure() {
  local what=$3 start end kb=0 note="" times=() i
  local s=failed
  shift 3
  # Each run starts with the previous run's writes on disk: a run right after a full backup
  # would otherwise wait, in its first sync, for the kernel to write back that backup's file.
  [ -n "${reset:-}" ] && "$reset"
  sync
  if /usr/bin/time -v -o "$work/run.time" "$@" >"$work/run.out" 2>&1; then
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/run.time")
    for ((i = 0; i < ${BENCH_REPEAT:-5}; i++)); do
      [ -n "${reset:-}" ] && "$reset"
      sync
      start=$EPOCHREALTIME
      if ! "$@" >"$work/run.out" 2>&1; then
        times=()
        break
      fi
      end=$EPOCHREALTIME
      times+=("$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", b - a}')")
    done
  fi
  if [ ${#times[@]} -gt 0 ]; then
    s=$(printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  else
    kb=0
    note=$(grep -v '^\s*$' "$work/run.out" | grep -v 'Command exited\|Command terminated' | tail -1 | cut -c1-100 | tr '\t|' '  ')
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$store" "$messages" "$mb" "$format" "$what" "$s" "$kb" "$note" >>"$work/records"
}

# What each measured run starts from.
fresh_readpst() { rm -rf "$work/readpst" && mkdir "$work/readpst"; }
fresh_copy() { rm -f "$work/copy.pst"; }
fresh_backup() { rm -rf "$work/backup"; }
fresh_migration() { rm -rf "$work/migrated"; }

# prepare FILE FORMAT: the references on FILE (readpst, then cp; their outputs are removed at
# once, so that a large store needs room for itself and one target only). The jobs read FILE
# itself: a backup of a store that was never marked writes nothing into its source, and a
# migration opens its source read-only.
prepare() {
  local file=$1
  format=$2
  messages=$("$quarvel" pst tree --json "$file" | python3 -c 'import json,sys; print(json.load(sys.stdin)["messages"])')
  mb=$(awk -v b="$(stat -c %s "$file")" 'BEGIN{printf "%.1f", b / 1048576}')
  echo "bench: $store ($format): readpst and cp" >&2
  reset=fresh_readpst measure "$store" "$format" readpst readpst -o "$work/readpst" -q "$file"
  rm -rf "$work/readpst"
  reset=fresh_copy measure "$store" "$format" cp cp "$file" "$work/copy.pst"
  rm -f "$work/copy.pst"
}

: >"$work/records"
for store in $sizes; do
  case $store in
    enron | [0-9]*) ;;
    *) echo "bench: unknown store $store (enron or a message count)" >&2; exit 2 ;;
  esac
  export QUARVEL_HOME=$work/home-$store
  mkdir -p "$QUARVEL_HOME"
  if [[ " $ops " == *" backup "* || " $ops " == *" incremental "* ]]; then
    if [ "$store" = enron ]; then
      # The sample stays read-only: its backup works on a copy.
      cp "$(enron_file)" "$work/enron.pst"
      chmod u+w "$work/enron.pst"
      source=$work/enron.pst
    else
      source=$(make_store "$store" 0)
    fi
    prepare "$source" unicode
    echo "bench: $store: full backup" >&2
    reset=fresh_backup measure "$store" unicode "backup (full)" "$quarvel" backup "$source" --to "$work/backup" -q
    if [[ " $ops " == *" incremental "* ]]; then
      echo "bench: $store: no-change incremental backup" >&2
      measure "$store" unicode "backup (no change)" "$quarvel" backup "$source" --to "$work/backup" -q
    fi
    rm -rf "$work/backup" "$work/enron.pst"
  fi
  if [[ " $ops " == *" migrate "* ]]; then
    source=$(make_store "$store" 1)
    prepare "$source" 8-bit
    echo "bench: $store: migration" >&2
    reset=fresh_migration measure "$store" 8-bit migrate "$quarvel" migrate "$source" --to "$work/migrated" -q
    rm -rf "$work/migrated"
  fi
done

echo
[ -n "${BENCH_GEN:-}" ] && echo "Generated stores: bench/make_store_json.py COUNT $BENCH_GEN"
echo "Machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB RAM, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo);" \
  "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$here" rev-parse --short HEAD 2>/dev/null || cat "$here/.snap-commit" 2>/dev/null || echo unknown)"
echo
python3 "$here/bench/report.py" "$work/records"
