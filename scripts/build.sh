#!/usr/bin/env bash
# Configures the build in build/ and builds what running the editor needs: the two programs and
# the web interface they embed. Pass "all" to build everything (tests and benchmarks too).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${TW_JOBS:-$(nproc)}
[[ -f build/CMakeCache.txt ]] || cmake -S . -B build -G Ninja
if [[ ${1:-} == all ]]; then
  cmake --build build -j "$jobs"
else
  cmake --build build -j "$jobs" --target tarnwick twick
fi
