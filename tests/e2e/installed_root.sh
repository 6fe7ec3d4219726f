# Installed mode inside another system's root directory, as rpm --root: old
# packages installed into $T/sysroot with databases of its own, new packages
# rebuilt by pmrestore -R and pmrepo apply --root from the files there, byte
# for byte; a symbolic link in the root that points out of it is not followed.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || { echo "skipped: rpm --root needs chroot(2), that is root"; exit 77; }
command -v objcopy >/dev/null || fail "objcopy (binutils) is needed"
restore=$PM_BIN/pmrestore
R=$T/sysroot
other=/var/lib/pmother  # a second database, named as inside the root
# rpm's configured database is $T/rpmdb (private_rpmdb): inside the root it
# is $R$T/rpmdb, and the one outside stays empty.
private_rpmdb
in_root() { rpm --root "$R" "$@" 2>"$T/.rpmerr" || { cat "$T/.rpmerr" >&2; fail "rpm --root $*"; }; }
mkdir -p "$R" "$T/old" "$T/new"
in_root --initdb
in_root --dbpath "$other" --initdb

elf=/usr/bin/true
for v in 1.0 1.1; do
  dir=$T/old; [ "$v" = 1.1 ] && dir=$T/new
  cp "$(mkrpm -n pmrta -v "$v")" "$(mkrpm -n pmrtx -v "$v" -c w6.xzdio)" \
     "$(mkrpm -n pmrtpre -v "$v" -a x86_64 -f "$elf:lib/pmrtpre-prog")" "$dir/"
done
in_root -i --nodeps --noscripts "$T"/old/pmrta-*.rpm "$T"/old/pmrtpre-*.rpm
in_root --dbpath "$other" -i --nodeps --noscripts "$T"/old/pmrtx-*.rpm
[ -f "$R/opt/pmtest/pmrta/share/data.txt" ] || fail "not installed into the root"
"$PM_BIN/pmrepo" make -j 2 "$T/old" "$T/new" "$T/d" >/dev/null || fail "pmrepo make"
d=$T/d/pmrta-1.0-1_1.1-1.noarch.pmr

# apply_into OUT NAME PMREPO-APPLY-OPTIONS... : the index's deltas applied;
# NAME's new package is the one rebuilt from the installed files.
apply_into() {
  local out=$1 name=$2; shift 2
  "$PM_BIN/pmrepo" apply "$@" "$T/d/index.json" "$T/d" "$T/$out" >"$T/$out.txt" 2>&1 ||
    fail "apply $*: $(cat "$T/$out.txt")"
  grep -qF "rebuilt $name-1.1-1.noarch from $name-1.0-1.noarch (installed)" "$T/$out.txt" ||
    fail "apply $*: $(cat "$T/$out.txt")"
  cmp "$T/$out"/"$name"-*.rpm "$T"/new/"$name"-*.rpm || fail "apply $*: $name rebuilt differently"
}
apply_into a1 pmrta --root "$R"
apply_into a2 pmrtx --root "$R" --dbpath "$other"
"$PM_BIN/pmrepo" apply "$T/d/index.json" "$T/d" "$T/a3" >"$T/a3.txt" 2>&1 || fail "apply: $(cat "$T/a3.txt")"
grep -q "^not possible  *3$" "$T/a3.txt" || fail "the system's database served: $(cat "$T/a3.txt")"

# pmrestore -R and its checks, with the configured database and with -D.
for opt in -c -C; do
  "$restore" $opt -R "$R" "$d" >"$T/.msgs" 2>&1 || fail "$opt -R rejected ($(cat "$T/.msgs"))"
  [ ! -s "$T/.msgs" ] || fail "$opt -R printed $(cat "$T/.msgs")"
done
"$restore" -R "$R" "$d" "$T/r.rpm" || fail "pmrestore -R"
cmp "$T/r.rpm" "$T"/new/pmrta-*.rpm || fail "pmrestore -R: rebuilt package differs"
"$restore" -R "$R" -D "$other" "$T"/d/pmrtx-*.pmr "$T/x.rpm" || fail "pmrestore -R -D"
cmp "$T/x.rpm" "$T"/new/pmrtx-*.rpm || fail "pmrestore -R -D: rebuilt package differs"
expect_fail 1 "pmrta-1.0-1 is not installed" "$restore" "$d" "$T/x.rpm"
expect_fail 1 "$R/none: No such file or directory" "$restore" -R "$R/none" "$d" "$T/x.rpm"
expect_fail 1 "$R/var/lib/none: No such file or directory" "$restore" -R "$R" -D /var/lib/none "$d" "$T/x.rpm"

# The package's directory replaced by a link to the same files: out of the
# root it is refused before anything is read; inside the root (however the
# link is written) it is followed there.
share=$R/opt/pmtest/pmrta/share
mv "$share" "$R/share.real"
cp -a "$R/share.real" "$T/outside"
refused="$share/data.txt: not found inside the root (a symbolic link on its path points out of it)"
while read -r target want; do
  ln -s "$target" "$share"
  rm -f "$T/x.rpm"
  if [ "$want" = out ]; then
    expect_fail 1 "$refused, cannot reconstruct rpm from disk files" "$restore" -R "$R" "$d" "$T/x.rpm"
    [ ! -e "$T/x.rpm" ] || fail "$target: output left behind"
  else
    "$restore" -R "$R" "$d" "$T/x.rpm" 2>"$T/.err" || fail "$target: $(cat "$T/.err")"
    cmp "$T/x.rpm" "$T"/new/pmrta-*.rpm || fail "$target: rebuilt package differs"
  fi
  rm "$share"
done <<EOF
$T/outside out
../../../../outside out
/share.real in
../../../../../../share.real in
EOF

# A prelinked executable in the root: the prelink tool (here the stand-in)
# gets a copy of the file opened inside the root, for the checks and the
# rebuild alike.
prog=$R/opt/pmtest/pmrtpre/lib/pmrtpre-prog
objcopy --add-section ".gnu.prelink_undo=$elf" "$elf" "$T/prelinked" || fail "objcopy"
cp "$T/prelinked" "$prog"
dpre=$(echo "$T"/d/pmrtpre-*.pmr)
mkdir "$T/tmp"
for opt in -c -C; do
  TMPDIR=$T/tmp "$PM_BIN/pmrestore_testprelink" $opt -R "$R" "$dpre" >"$T/.msgs" 2>&1 ||
    fail "prelinked: $opt rejected ($(cat "$T/.msgs"))"
done
TMPDIR=$T/tmp "$PM_BIN/pmrestore_testprelink" -vv -R "$R" "$dpre" "$T/p.rpm" >"$T/.msgs" 2>&1 ||
  fail "prelinked: pmrestore -R ($(cat "$T/.msgs"))"
cmp "$T/p.rpm" "$T"/new/pmrtpre-*.rpm || fail "prelinked: rebuilt package differs"
grep -qx "had to call prelink 1 times" "$T/.msgs" || fail "prelink runs: $(grep prelink "$T/.msgs")"
[ -z "$(ls -A "$T/tmp")" ] || fail "temporary files left behind: $(ls -A "$T/tmp")"
echo ok
