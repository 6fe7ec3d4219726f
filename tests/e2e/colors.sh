# Colored files (ELF objects) outside lib directories. rpm keeps, of two
# packages that own one path, the file of the colour it prefers for the
# arch (64-bit on x86_64), so a standard delta of an x86_64 package uses its
# 64-bit binaries under bin/ and is rebuilt exactly from the installed files;
# --strict-colors leaves them out as the classic rule does.
source "$(dirname "$0")/lib.sh"
C=$PM_BIN/pmcreate
R=$PM_BIN/pmrestore
private_rpmdb

old=$(mkrpm -n pmcol -v 1.0 -a x86_64 -P "$T/root" -f /usr/bin/ls:bin/ls -f /usr/bin/cp:lib/cp)
new=$(mkrpm -n pmcol -v 1.1 -a x86_64 -P "$T/root" -f /usr/bin/ls:bin/ls -f /usr/bin/cp:lib/cp)
rpm -qp --qf '[%{FILECOLORS} %{FILENAMES}\n]' "$new" 2>/dev/null | grep -qx "2 $T/root/pmcol/bin/ls" ||
  fail "the fixture's bin/ls is not a colored file"
rpm_install "$old"
bin=${T#/}/root/pmcol/bin/ls

for rule in default strict; do
  opts=()
  [ $rule = strict ] && opts=(--strict-colors)
  "$C" -vv "${opts[@]}" "$old" "$new" "$T/$rule.pmr" > "$T/$rule.log" || fail "$rule: pmcreate"
  "$R" "$T/$rule.pmr" "$T/$rule.rpm" > "$T/.msgs" 2>&1 || fail "$rule: pmrestore ($(cat "$T/.msgs"))"
  cmp -s "$new" "$T/$rule.rpm" || fail "$rule: rebuilt package differs"
  "$R" -r "$old" "$T/$rule.pmr" "$T/$rule-r.rpm" >/dev/null || fail "$rule: pmrestore -r"
  cmp -s "$new" "$T/$rule-r.rpm" || fail "$rule: package rebuilt with -r differs"
  "$R" -c "$T/$rule.pmr" || fail "$rule: -c rejects the installation"
done
grep -qxF "USING FILE $bin" "$T/default.log" || fail "default: bin/ls not used"
grep -qxF "skipping $bin: colored file in non-multilib dir" "$T/strict.log" ||
  fail "strict: bin/ls used"
grep -qxF "USING FILE ${bin%/bin/ls}/lib/cp" "$T/strict.log" || fail "strict: lib/cp not used"
[ "$(stat -c %s "$T/default.pmr")" -lt "$(( $(stat -c %s "$T/strict.pmr") / 2 ))" ] ||
  fail "using bin/ls did not shrink the delta"

# The binary damaged on disk: -c says so, and the rebuild fails cleanly.
printf 'X' | dd of="$T/root/pmcol/bin/ls" bs=1 seek=3000 conv=notrunc status=none
! "$R" -c "$T/default.pmr" 2>/dev/null || fail "-c accepts a changed bin/ls"
! "$R" "$T/default.pmr" "$T/bad.rpm" 2>/dev/null || fail "rebuilt from a changed bin/ls"
"$R" -c "$T/strict.pmr" || fail "strict delta: -c looks at bin/ls"
echo ok
