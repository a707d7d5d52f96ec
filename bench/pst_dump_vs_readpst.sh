#!/bin/sh
# Measures `quarvel pst dump --json FILE > /dev/null` against `readpst -o DIR FILE` on the same
# file: wall time (best of RUNS runs each, in one run of this script) and peak memory (maximum
# resident set size), and prints a small table with the ratio.
#
# Usage: bench/pst_dump_vs_readpst.sh [QUARVEL_BINARY] [PST_FILE] [RUNS]
#   QUARVEL_BINARY defaults to build/cli/quarvel, PST_FILE to ../shared/fixtures/enron.pst
#   (beside the repository), RUNS to 5.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
quarvel=${1:-$here/build/cli/quarvel}
pst=${2:-$here/../shared/fixtures/enron.pst}
runs=${3:-5}

[ -x "$quarvel" ] || { echo "no quarvel binary at $quarvel" >&2; exit 1; }
[ -f "$pst" ] || { echo "no PST file at $pst" >&2; exit 1; }
command -v readpst >/dev/null 2>&1 || { echo "readpst is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs "$@" once; prints "seconds peak_kb". Python times it to the millisecond; the peak memory
# comes from GNU time when it is installed (getrusage of a forked Python child would count the
# Python parent's pages), else from getrusage. Without Python, GNU time does both (to 10 ms).
measure() {
  if command -v python3 >/dev/null 2>&1; then
    python3 - "$work/rss.txt" "$@" <<'PY'
import os, resource, subprocess, sys, time
rss_file, command = sys.argv[1], sys.argv[2:]
gnu_time = os.access("/usr/bin/time", os.X_OK)
if gnu_time:
    command = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + command
start = time.monotonic()
subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
elapsed = time.monotonic() - start
rss = open(rss_file).read().split()[-1] if gnu_time else resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"{elapsed:.3f} {rss}")
PY
  else
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt"
    cat "$work/time.txt"
  fi
}

# Prints "best_seconds peak_kb" over $runs runs of the given command.
best_of() {
  best=""
  peak=0
  i=0
  while [ "$i" -lt "$runs" ]; do
    out=$(measure "$@")
    t=${out% *}
    m=${out#* }
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    if [ "$m" -gt "$peak" ]; then peak=$m; fi
    i=$((i + 1))
  done
  echo "$best $peak"
}


# The two commands, as scripts the timers run.
cat >"$work/dump.sh" <<SH
#!/bin/sh
exec "$quarvel" pst dump --json "$pst"
SH
cat >"$work/readpst.sh" <<SH
#!/bin/sh
rm -rf "$work/readpst" && mkdir "$work/readpst" && exec readpst -q -o "$work/readpst" "$pst"
SH
chmod +x "$work/dump.sh" "$work/readpst.sh"

dump=$(best_of "$work/dump.sh")
readpst=$(best_of "$work/readpst.sh")
dump_s=${dump% *}
dump_kb=${dump#* }
readpst_s=${readpst% *}
readpst_kb=${readpst#* }

size=$(wc -c <"$pst" | tr -d ' ')
printf '%s (%s bytes), best of %s runs\n\n' "$(basename "$pst")" "$size" "$runs"
printf '| %-28s | %9s | %12s |\n' "command" "wall (s)" "peak RSS (KB)"
printf '|%s|%s|%s|\n' "------------------------------" "-----------" "--------------"
printf '| %-28s | %9s | %12s |\n' "quarvel pst dump --json" "$dump_s" "$dump_kb"
printf '| %-28s | %9s | %12s |\n' "readpst -o DIR" "$readpst_s" "$readpst_kb"
awk -v a="$dump_s" -v b="$readpst_s" 'BEGIN{ if (a > 0) printf "\nreadpst / dump wall-time ratio: %.2f (above 1: the dump is faster)\n", b / a; else print "\ndump took under the timer resolution" }'
