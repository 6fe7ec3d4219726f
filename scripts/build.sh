#!/usr/bin/env bash
# Configures and builds the suite into build/ (or $1), extra cmake args after it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -- --quiet
