#!/usr/bin/env bash
# Sets up, builds and runs the main job of the system.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec "${BUILD_DIR:-build}/cli/quarvel" "${@:---help}"
