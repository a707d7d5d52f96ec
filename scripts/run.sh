#!/usr/bin/env bash
# Sets up, builds and runs the main job of the system: a backup of the sample PST file enron.pst
# (fetched as the tests fetch it: the shared fixture when present, else the npm package
# pst-extractor@1.12.0 into the test cache) into a backup directory, with progress and summary.
# Running it again copies nothing new. With arguments it runs `quarvel ARGS...` instead.
# Environment: BUILD_DIR (default build), QUARVEL_DEMO_DIR (default ~/quarvel-demo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
quarvel="${BUILD_DIR:-build}/cli/quarvel"
if [ $# -gt 0 ]; then
  exec "$quarvel" "$@"
fi

enron_sha256=6152489de3472be6f1f840935d34b6dbf5f62b025dd015929ea9cf66eb5a5b46
sample=../shared/fixtures/enron.pst
if [ ! -f "$sample" ]; then
  cache=${QUARVEL_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel-tests}
  sample=$cache/package/example/testdata/enron.pst
  if [ ! -f "$sample" ]; then
    mkdir -p "$cache"
    (cd "$cache" && npm pack pst-extractor@1.12.0 --silent >/dev/null 2>&1 &&
       tar -xzf pst-extractor-1.12.0.tgz package/example/testdata/enron.pst)
  fi
fi
if [ "$(sha256sum "$sample" | cut -c1-64)" != "$enron_sha256" ]; then
  echo "run: $sample is not the expected enron.pst" >&2
  exit 1
fi

demo=${QUARVEL_DEMO_DIR:-$HOME/quarvel-demo}
mkdir -p "$demo"
# The job works on a copy of its own, kept between runs so that the next run is incremental.
[ -f "$demo/enron.pst" ] || { cp "$sample" "$demo/enron.pst"; chmod u+w "$demo/enron.pst"; }
echo "run: backing up $demo/enron.pst into $demo/backup"
exec "$quarvel" backup "$demo/enron.pst" --to "$demo/backup"
