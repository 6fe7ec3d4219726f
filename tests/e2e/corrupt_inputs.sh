#!/usr/bin/env bash
# The corrupt-input corpus: every damaged package, delta, delta ISO, image,
# shard file and package list that tests/corrupt/make_corpus.py derives from
# the good fixtures is refused with exit status 1 and its exact message.
source "$(dirname "$0")/lib.sh"
python3 "$PM_SRC/tests/corrupt/make_corpus.py" --bin "$PM_BIN" --src "$PM_SRC" \
  --fixtures "$PM_FIXTURES" --out "$T/corrupt" --check
