# pmrestore without -r: new packages rebuilt from the files of the installed
# old package, and the on-disk checks -c and -C (private package database,
# packages installed under the test's directory).
source "$(dirname "$0")/lib.sh"
create=$PM_BIN/pmcreate
restore=$PM_BIN/pmrestore
private_rpmdb

# setup NAME PAYLOAD [MKRPM-OPTIONS...] : installs NAME-1.0 and leaves the
# delta to NAME-1.1 in $T/NAME.pmr and the new package's path in $T/NAME.new.
setup() {
  local name=$1 payload=$2; shift 2
  local old new
  old=$(mkrpm -n "$name" -v 1.0 -c "$payload" -P "$T/root" "$@")
  new=$(mkrpm -n "$name" -v 1.1 -c "$payload" -P "$T/root" "$@")
  rpm_install "$old"
  "$create" "$old" "$new" "$T/$name.pmr" >/dev/null || fail "$name: pmcreate"
  echo "$new" > "$T/$name.new"
}

# rebuild NAME [PMRESTORE-OPTIONS...] : applies the delta from the installed
# files; the result must be the new package, byte for byte.
rebuild() {
  local name=$1; shift
  "$restore" "$@" "$T/$name.pmr" "$T/$name.rpm" >"$T/.msgs" 2>&1 ||
    fail "$name: pmrestore $* ($(cat "$T/.msgs"))"
  cmp -s "$(cat "$T/$name.new")" "$T/$name.rpm" || fail "$name: rebuilt package differs"
}

# Both checks accept an intact installation, silently.
checks_pass() {
  local name=$1 opt
  for opt in -c -C; do
    "$restore" $opt "$T/$name.pmr" >"$T/.msgs" 2>&1 || fail "$name: $opt rejected ($(cat "$T/.msgs"))"
    [ ! -s "$T/.msgs" ] || fail "$name: $opt printed $(cat "$T/.msgs")"
  done
}

setup pming w9.gzdio
setup pminx w6.xzdio
for name in pming pminx; do
  rebuild "$name"
  checks_pass "$name"
done
rebuild pming -vv
grep -q "had to call prelink" "$T/.msgs" && fail "prelink counted without prelinked files"

# Damaged installations. Each case changes one installed file, runs -c and -C
# and puts the file back; "ok" means accepted, "changed" the two lines below.
dir=$T/root/pming
data=$dir/share/data.txt
cp -a "$data" "$T/data.orig"
changed=$"$data: contents have been changed
delta does not match installed data"
flip_byte() { printf 'X' | dd of="$data" bs=1 seek=100 conv=notrunc status=none; }
drop_byte() { truncate -s -1 "$data"; }
add_byte() { printf 'X' >> "$data"; }
# Applying reads only installed bytes that are the package's own: whatever
# the damage, it stops with one line and leaves no readable result.
while read -r damage want_c want_C; do
  "$damage"
  for opt in -c -C; do
    want=$want_c; [ "$opt" = -C ] && want=$want_C
    if [ "$want" = ok ]; then
      "$restore" $opt "$T/pming.pmr" >/dev/null 2>"$T/.err" || fail "$damage: $opt rejected ($(cat "$T/.err"))"
    else
      expect_fail 1 "$changed" "$restore" $opt "$T/pming.pmr"
    fi
  done
  rm -f "$T/x.rpm"
  expect_fail 1 "$data: contents have been changed" "$restore" "$T/pming.pmr" "$T/x.rpm"
  [ ! -e "$T/x.rpm" ] || [ "$(stat -c %a "$T/x.rpm")" = 600 ] || fail "$damage: partial result readable"
  cp -a "$T/data.orig" "$data"
done <<'CASES'
flip_byte changed ok
drop_byte changed changed
add_byte changed changed
CASES

# Something else planted where the file was: a symlink to a file only root
# may read, a FIFO (which must not make any mode wait), a directory.
echo "a secret" > "$T/secret"
chmod 600 "$T/secret"
not_regular=$"$data: not a regular file"
for plant in "ln -s $T/secret" "mkfifo" "mkdir"; do
  rm -f "$data"
  $plant "$data"
  for opt in -c -C; do
    expect_fail 1 "$not_regular
delta does not match installed data" timeout 60 "$restore" $opt "$T/pming.pmr"
  done
  expect_fail 1 "$not_regular, cannot reconstruct rpm from disk files" \
    timeout 60 "$restore" "$T/pming.pmr" "$T/x.rpm"
  rm -rf "$data"
  cp -a "$T/data.orig" "$data"
done

# Every changed file is named before the verdict.
readme=$dir/share/doc/README
cp -a "$readme" "$T/readme.orig"
flip_byte
printf 'x' | dd of="$readme" bs=1 conv=notrunc status=none
expect_fail 1 "$data: contents have been changed
$readme: contents have been changed
delta does not match installed data" "$restore" -c "$T/pming.pmr"
cp -a "$T/data.orig" "$data"
cp -a "$T/readme.orig" "$readme"
# A missing file is reported by its system error.
mv "$data" "$T/data.moved"
expect_fail 1 "$data: No such file or directory
delta does not match installed data" "$restore" -C "$T/pming.pmr"
mv "$T/data.moved" "$data"
checks_pass pming

# Files that rpm never installed (here --excludepath, as --excludedocs and
# %_install_langs do): the first is named, before anything is checked or
# written, and the output's name stays free.
old=$(mkrpm -n pmexcl -v 1.0 -P "$T/root")
"$create" "$old" "$(mkrpm -n pmexcl -v 1.1 -P "$T/root")" "$T/pmexcl.pmr" >/dev/null
rpm -i --nodeps --excludepath "$T/root/pmexcl/share/doc" "$old" 2>"$T/.rpmerr" ||
  fail "rpm -i --excludepath ($(cat "$T/.rpmerr"))"
[ ! -e "$T/root/pmexcl/share/doc/README" ] || fail "--excludepath installed the file"
excluded="$T/root/pmexcl/share/doc/README: not installed (the package was installed without this file), cannot reconstruct rpm from disk files"
for opt in -c -C; do
  expect_fail 1 "$excluded" "$restore" $opt "$T/pmexcl.pmr"
done
expect_fail 1 "$excluded" "$restore" "$T/pmexcl.pmr" "$T/x.rpm"
[ ! -e "$T/x.rpm" ] || fail "output written for a package installed without a file"

# The architecture goes to pminstquery.
rebuild pming -a noarch
expect_fail 1 "pming-1.0-1.x86_64 is not installed" "$restore" -a x86_64 "$T/pming.pmr" "$T/x.rpm"

# An old package that is not installed: only pminstquery speaks.
"$create" "$(mkrpm -n pmnotin -v 1.0 -P "$T/root")" "$(mkrpm -n pmnotin -v 1.1 -P "$T/root")" \
  "$T/notin.pmr" >/dev/null
expect_fail 1 "pmnotin-1.0-1 is not installed" "$restore" "$T/notin.pmr" "$T/x.rpm"
expect_fail 1 "pmnotin-1.0-1 is not installed" "$restore" -c "$T/notin.pmr"

# More installed files than the filler keeps open at once.
setup pminmany w9.gzdio -x many=60
rebuild pminmany
checks_pass pminmany
echo ok
