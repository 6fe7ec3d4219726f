# Version 4: LLVM bitcode files (clang -emit-llvm) inside the payload are
# diffed by their token form and encoded back when the package is rebuilt,
# from the old package file, from the installed files and through pmmerge;
# a bitcode file that its tokens do not rebuild is diffed as bytes.
source "$(dirname "$0")/lib.sh"
create=$PM_BIN/pmcreate
restore=$PM_BIN/pmrestore

# csrc V : C source of version V (one more function per version, and a
# changed constant).
csrc() {
  echo '#include <string.h>'
  echo "int limit = $((100 + $1));"
  for i in $(seq 1 $((20 + $1))); do
    echo "int f$i(const char *s, int k) { int r = (int)strlen(s) + k * $i;"
    echo "  for (int j = 0; j < limit; j++) r ^= s[j % 7] + j; return r > $i ? r - limit : r + $i; }"
  done
}

# pkg V : the package pmbc-1.V with two bitcode files (-O2 -g and -O0) and a
# third whose first block's length word is wrong (the expander's bits would
# not come back the same).
pkg() {
  local v=$1 d=$PM_FIXTURES/bitcode-$1 args=() f
  mkdir -p "$d"
  csrc "$v" >"$d/m.c"
  clang-14 -c -emit-llvm -O2 -g -o "$d/opt.bc" "$d/m.c" || fail "clang"
  clang-14 -c -emit-llvm -O0 -o "$d/plain.bc" "$d/m.c" || fail "clang"
  cp "$d/plain.bc" "$d/odd.bc"
  printf '\177' | dd of="$d/odd.bc" bs=1 seek=8 conv=notrunc status=none
  for f in opt.bc plain.bc odd.bc; do args+=(-f "$d/$f:lib/bitcode/$f"); done
  mkrpm -n pmbc -v "1.$v" -P "$T/root" -c w6.xzdio "${args[@]}"
}
p1=$(pkg 1) p2=$(pkg 2) p3=$(pkg 3)

"$create" -v -V 4 "$p1" "$p2" "$T/s12.pm" >"$T/s12.out" || fail "pmcreate -V 4"
grep -q "^compressed files expanded: 2 old, 2 new$" "$T/s12.out" || fail "members found: $(grep expanded "$T/s12.out")"
"$restore" -i "$T/s12.pm" >"$T/info" || fail "pmrestore -i"
grep -q "^target members: 2 (.*; bitcode 2)$" "$T/info" || fail "-i target members: $(cat "$T/info")"
grep -q "^source members: 2 (.*; bitcode 2)$" "$T/info" || fail "-i source members"

# Rebuilt exactly from the old package file, standard and package-only.
"$create" -r -V 4 "$p1" "$p2" "$T/r12.pm" >/dev/null || fail "pmcreate -r -V 4"
for d in s12 r12; do
  "$restore" -r "$p1" "$T/$d.pm" "$T/$d.rpm" || fail "$d: pmrestore -r"
  cmp -s "$p2" "$T/$d.rpm" || fail "$d: rebuilt package differs"
done

# From the installed files, whose bitcode is expanded on the way.
private_rpmdb
rpm_install "$p1"
"$restore" "$T/s12.pm" "$T/inst.rpm" || fail "installed: pmrestore"
cmp -s "$p2" "$T/inst.rpm" || fail "installed: rebuilt package differs"

# Tokens that break the grammar (a top-level marker of 7 instead of 1; the
# new file is the only bitcode, so its tokens are literal bytes of the
# uncompressed delta) stop the applier with one line.
pbo=$(mkrpm -n pmbcx -v 1.1 -P "$T/root" -c w6.xzdio)
pbn=$(mkrpm -n pmbcx -v 1.2 -P "$T/root" -c w6.xzdio -f "$PM_FIXTURES/bitcode-1/opt.bc:lib/bitcode/opt.bc")
"$create" -r -V 4 -z uncompressed "$pbo" "$pbn" "$T/x.pm" >/dev/null || fail "pmcreate -z uncompressed"
python3 - "$T/x.pm" "$T/bad.pm" <<'PY' || fail "no tokens in the delta"
import sys
d = open(sys.argv[1], "rb").read()
i = d.index(b"BC\xc0\xde\x01")
open(sys.argv[2], "wb").write(d[:i + 4] + b"\x07" + d[i + 5:])
PY
st=0; "$restore" -r "$pbo" "$T/bad.pm" "$T/bad.rpm" 2>"$T/.err" || st=$?
[ $st = 1 ] && [ "$(wc -l <"$T/.err")" = 1 ] &&
  grep -q "^$T/bad.pm: corrupt delta: the file at [0-9]* cannot be rebuilt (a bad top-level marker)$" "$T/.err" ||
  fail "bad tokens: status $st, $(cat "$T/.err")"
[ -e "$T/bad.rpm" ] && fail "bad tokens: a result was left behind"

# Chains of two version 4 deltas.
v4_chain "$p1" "$p2" "$p3"
echo ok
