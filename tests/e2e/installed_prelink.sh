# Installed mode with a prelinked executable: the installed file is larger
# than listed and carries the prelink tool's undo section, so pmrestore must
# get its original contents through the tool (here the stand-in fakeprelink,
# built into pmrestore_testprelink).
source "$(dirname "$0")/lib.sh"
command -v objcopy >/dev/null || fail "objcopy (binutils) is needed"
create=$PM_BIN/pmcreate
restore=$PM_BIN/pmrestore_testprelink
private_rpmdb

# A real executable of several blocks, in lib/ so that pmcreate uses it
# despite its file colour; the package is then no longer noarch.
elf=/usr/bin/true
old=$(mkrpm -n pmpre -v 1.0 -a x86_64 -P "$T/root" -f "$elf:lib/pmpre-prog")
new=$(mkrpm -n pmpre -v 1.1 -a x86_64 -P "$T/root" -f "$elf:lib/pmpre-prog")
rpm_install "$old"
"$create" "$old" "$new" "$T/d.pmr" >/dev/null || fail "pmcreate"
prog=$T/root/pmpre/lib/pmpre-prog
cmp -s "$elf" "$prog" || fail "installed executable differs from its source"

# prelink_as UNDO : turns the installed executable into its "prelinked" form,
# whose undo section holds the file UNDO.
prelink_as() {
  objcopy --add-section ".gnu.prelink_undo=$1" "$elf" "$T/prelinked" || fail "objcopy"
  cp "$T/prelinked" "$prog"
}

prelink_as "$elf"
[ "$(stat -c %s "$prog")" -gt "$(stat -c %s "$elf")" ] || fail "prelinked form is not larger"
for opt in -c -C; do
  "$restore" $opt "$T/d.pmr" >"$T/.msgs" 2>&1 || fail "$opt rejected ($(cat "$T/.msgs"))"
  [ ! -s "$T/.msgs" ] || fail "$opt printed $(cat "$T/.msgs")"
done
# One undo pass serves every block of the executable.
"$restore" -vv "$T/d.pmr" "$T/new.rpm" >"$T/.msgs" 2>&1 || fail "pmrestore ($(cat "$T/.msgs"))"
cmp -s "$new" "$T/new.rpm" || fail "rebuilt package differs"
grep -qx "had to call prelink 1 times" "$T/.msgs" || fail "prelink runs: $(grep prelink "$T/.msgs")"
"$restore" -p "$T/d.pmr" - 2>/dev/null | cmp -s "$new" - || fail "rebuilt package on standard output differs"

# Without the tool, a prelinked file cannot be checked.
if [ ! -e /usr/sbin/prelink ]; then
  expect_fail 1 "/usr/sbin/prelink: No such file or directory
prelink not installed, cannot undo prelinking" "$PM_BIN/pmrestore" -c "$T/d.pmr"
fi

# Undone contents that are not the listed file fail both checks.
cp "$elf" "$T/other"
printf 'X' | dd of="$T/other" bs=1 seek=20000 conv=notrunc status=none
prelink_as "$T/other"
for opt in -c -C; do
  expect_fail 1 "$prog: contents have been changed
delta does not match installed data" "$restore" $opt "$T/d.pmr"
done
expect_fail 1 "$prog: contents have been changed" "$restore" "$T/d.pmr" "$T/bad.rpm"
echo ok
