#!/usr/bin/env bash
# Installs whatever is missing of the Debian packages that the build and the tests need, then
# configures and builds. Safe to run again: it installs only what is missing and rebuilds
# incrementally. Environment: BUILD_DIR (default build), QUARVEL_SANITIZE=ON for the ASan+UBSan
# build, JOBS (default: number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make libsqlite3-dev libisal-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
          libfmt-dev nlohmann-json3-dev pst-utils pff-tools clang libclang-rt-14-dev python3 time)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come with a Node.js package of another origin, which conflicts with Debian's npm.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -DQUARVEL_SANITIZE="${QUARVEL_SANITIZE:-OFF}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
