#!/usr/bin/env bash
# Configures and builds the native programs and the web interface into build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${TW_JOBS:-$(nproc)}
[[ -f build/CMakeCache.txt ]] || cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
