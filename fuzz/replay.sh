#!/bin/sh
# Runs a libFuzzer binary once over the given inputs (fuzz build's replay
# tests). libFuzzer refuses a directory that is not there, so only those
# that exist are passed.
# usage: replay.sh FUZZER DIR...
exe=$1
shift
dirs=
for d in "$@"; do
  [ -d "$d" ] && dirs="$dirs $d"
done
# shellcheck disable=SC2086
exec "$exe" -runs=0 -rss_limit_mb=2560 $dirs
