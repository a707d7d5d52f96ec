#!/bin/sh
# Messages written per second by `quarvel pst make` into a new Unicode file: COUNT messages of
# a 4 KiB body each in one folder, once for each GROUP given: a commit after every GROUP
# messages (1: a durable commit per message). Prints one line per run with the wall time, the
# rate and the file's size.
#
# Usage: bench/pst_make_bench.sh [QUARVEL_BINARY] [COUNT] [GROUP...]
#   QUARVEL_BINARY defaults to build/cli/quarvel, COUNT to 1000, the groups to 1 100 1000.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
quarvel=${1:-$here/build/cli/quarvel}
count=${2:-1000}
if [ $# -ge 3 ]; then shift 2; groups="$*"; else groups="1 100 1000"; fi

[ -x "$quarvel" ] || { echo "no quarvel binary at $quarvel" >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "python3 is needed to write the input and time the runs" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/input.json" "$count" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
body = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 80)[:4096]
messages = [{
    "properties": [
        {"tag": "0x001A001F", "type": "PT_UNICODE", "value": "IPM.Note"},
        {"tag": "0x0037001F", "type": "PT_UNICODE", "value": "Message %d" % i},
        {"tag": "0x1000001F", "type": "PT_UNICODE", "value": body},
        {"tag": "0x0E060040", "type": "PT_SYSTIME", "value": "2024-01-01T00:00:00Z"},
    ],
    "recipients": [{"properties": [
        {"tag": "0x0C150003", "type": "PT_LONG", "value": 1},
        {"tag": "0x3001001F", "type": "PT_UNICODE", "value": "Someone"},
        {"tag": "0x3003001F", "type": "PT_UNICODE", "value": "someone@example.org"}]}],
    "attachments": [],
} for i in range(count)]
doc = {"format": "unicode", "store": {"display_name": "Bench", "properties": []},
       "root": {"folders": [{"nid": "0x1", "display_name": "Bench", "properties": [
           {"tag": "0x3001001F", "type": "PT_UNICODE", "value": "Bench"}],
           "messages": messages, "folders": []}]}}
json.dump(doc, open(path, "w"))
PY

run() {
  label=$1
  every=$2
  rm -f "$work/out.pst"
  python3 - "$label" "$count" "$work/out.pst" "$quarvel" pst make "$work/out.pst" --from "$work/input.json" --commit-every "$every" <<'PY'
import os, subprocess, sys, time
label, count, out, command = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
start = time.monotonic()
subprocess.run(command, check=True)
seconds = time.monotonic() - start
print("%-30s %7d messages  %9.3f s  %9.1f messages/s  %8.1f MB" %
      (label, count, seconds, count / seconds, os.path.getsize(out) / 1e6))
PY
}

for group in $groups; do
  if [ "$group" = 1 ]; then
    run "commit after each message" 1
  else
    run "commit every $group messages" "$group"
  fi
done
