#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build (unit and end-to-end
# tests) and a sanitizer build (address + undefined) of the unit tests and the
# fuzz-target replays.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
bash scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")
bash scripts/build.sh build-asan -DPAKMORPH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs" -L "unit|fuzz")
echo "all tests passed"
