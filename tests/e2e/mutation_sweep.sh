#!/usr/bin/env bash
# A fixed sample of the mutation sweep (tests/corrupt/mutation_sweep.py): 400
# mutations each of a standard delta, an rpm-only delta and a delta ISO, with
# a fixed seed. Every run ends with exit status 1 and one message, or with
# exit status 0 and the right output; run the script with --full by hand for
# every mutation.
source "$(dirname "$0")/lib.sh"
python3 "$PM_SRC/tests/corrupt/mutation_sweep.py" --bin "$PM_BIN" --src "$PM_SRC" \
  --fixtures "$PM_FIXTURES" --work "$T/sweep" --sample 400 --seed 13
