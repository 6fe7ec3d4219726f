# The add data of a delta: version 4 keeps the smaller of bzip2 and xz (xz
# where bzip2's 900 KB blocks miss a pattern that repeats further apart),
# pmmerge does the same for what it combines; version 3 and -z ,bzip2 keep
# bzip2.
source "$(dirname "$0")/lib.sh"
create=$PM_BIN/pmcreate
restore=$PM_BIN/pmrestore
merge=$PM_BIN/pmmerge

# pkg V : pmaddxz-1.V with a 2 MiB file of fixed pseudo-random bytes, to
# every 64th of which version V (1 to 3) adds a value of its own table of
# 4096: add data mostly zero, their pattern repeating every 256 KiB.
pkg() {
  local d=$PM_FIXTURES/addxz-$1
  mkdir -p "$d"
  python3 - "$1" "$d/blob.bin" <<'PY'
import random, sys
v = int(sys.argv[1])
data = bytearray(random.Random(1).randbytes(2 << 20))
table = random.Random(v).randbytes(4096) if v > 1 else bytes(4096)
for i in range(0, len(data), 64):
    data[i] = (data[i] + table[(i // 64) % 4096]) & 0xff
open(sys.argv[2], "wb").write(data)
PY
  mkrpm -n pmaddxz -v "1.$1" -f "$d/blob.bin:share/blob.bin"
}
p1=$(pkg 1) p2=$(pkg 2) p3=$(pkg 3)

addkind() { "$restore" -i "$1" | sed -n 's/^compressed add data compression: //p'; }
size() { stat -c %s "$1"; }

# Standard and package-only deltas of version 4 rebuild the package exactly
# with xz add data, smaller than with bzip2 ones.
for form in s r; do
  a=(); [ $form = r ] && a=(-r)
  roundtrip ${form}12 "$p1" "$p2" -V 4 "${a[@]}" "$p1" "$p2"
  [ "$(addkind "$T/${form}12.pm")" = xz ] || fail "$form: add data $(addkind "$T/${form}12.pm")"
  roundtrip ${form}12bz "$p1" "$p2" -V 4 -z xz.6,bzip2 "${a[@]}" "$p1" "$p2"
  [ "$(addkind "$T/${form}12bz.pm")" = bzip ] || fail "$form: -z ,bzip2 gave $(addkind "$T/${form}12bz.pm")"
  [ "$(size "$T/${form}12.pm")" -lt "$(size "$T/${form}12bz.pm")" ] || fail "$form: xz add data not smaller"
  # Version 3 stays bzip2, byte for byte what the explicit choice of the
  # smallest block size writes (the 2 MiB of add data fill several blocks).
  roundtrip ${form}12v3 "$p1" "$p2" "${a[@]}" "$p1" "$p2"
  [ "$(addkind "$T/${form}12v3.pm")" = bzip ] || fail "$form: version 3 add data $(addkind "$T/${form}12v3.pm")"
  best=
  for z in bzip2.1 bzip2.5 bzip2; do
    "$create" -z xz.6,$z "${a[@]}" "$p1" "$p2" "$T/${form}12$z.pm" >/dev/null || fail "$form: pmcreate -z xz.6,$z"
    [ -z "$best" ] || [ "$(size "$T/${form}12$z.pm")" -lt "$(size "$best")" ] && best=$T/${form}12$z.pm
  done
  cmp -s "$T/${form}12v3.pm" "$best" || fail "$form: version 3 delta is not the smallest bzip2 one"
done

# Where bzip2 is smaller (small text changes), version 4 keeps it.
q1=$(mkrpm -n pmaddbz -v 1.0) q2=$(mkrpm -n pmaddbz -v 2.0)
roundtrip q12 "$q1" "$q2" -V 4 -r "$q1" "$q2"
[ "$(addkind "$T/q12.pm")" = bzip ] || fail "small pair: add data $(addkind "$T/q12.pm")"

# Combined: 1.1 -> 1.3 from two version 4 deltas, xz again; with -V 3 the
# add data go back to bzip2, which classic readers decode.
for form in s r; do
  a=(); [ $form = r ] && a=(-r)
  hdr=(); [ $form = s ] && hdr=(--header compress)
  "$create" -V 4 "${a[@]}" "${hdr[@]}" "$p1" "$p2" "$T/${form}12.pm" >/dev/null || fail "$form: pmcreate 1-2"
  "$create" -V 4 "${a[@]}" "$p2" "$p3" "$T/${form}23.pm" >/dev/null || fail "$form: pmcreate 2-3"
  "$merge" "$T/${form}12.pm" "$T/${form}23.pm" "$T/${form}13.pm" >/dev/null || fail "$form: pmmerge"
  [ "$(addkind "$T/${form}13.pm")" = xz ] || fail "$form: merged add data $(addkind "$T/${form}13.pm")"
  "$restore" -r "$p1" "$T/${form}13.pm" "$T/${form}13.rpm" || fail "$form: pmrestore merged"
  cmp -s "$p3" "$T/${form}13.rpm" || fail "$form: merged delta rebuilds another package"
done
"$merge" -V 3 "$T/r12.pm" "$T/r23.pm" "$T/r13v3.pm" >/dev/null || fail "pmmerge -V 3"
[ "$(addkind "$T/r13v3.pm")" = bzip ] || fail "-V 3: merged add data $(addkind "$T/r13v3.pm")"
"$restore" -r "$p1" "$T/r13v3.pm" "$T/r13v3.rpm" || fail "pmrestore -V 3 merged"
cmp -s "$p3" "$T/r13v3.rpm" || fail "-V 3 merged delta rebuilds another package"
echo ok
