# pminstquery against a private package database.
source "$(dirname "$0")/lib.sh"
private_rpmdb
pkg=$(mkrpm -n pmiq -v 2.5 -r 3 -P "$T/root")
epkg=$(mkrpm -n pmiqe -v 1.0 -r 2 -e 7 -P "$T/root")
rpm_install "$pkg" "$epkg"

# The header comes out whole: magic, counts, and exactly as many bytes as the counts say.
"$PM_BIN/pminstquery" pmiq-2.5-3 > "$T/h"
python3 - "$T/h" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
assert d[:8] == b"\x8e\xad\xe8\x01\0\0\0\0", d[:8]
n, dl = struct.unpack(">II", d[8:16])
assert len(d) == 16 + 16 * n + dl, (len(d), n, dl)
assert b"pmiq\0" in d and b"2.5\0" in d
PY
"$PM_BIN/pminstquery" pmiqe-7:1.0-2 > "$T/e1" || fail "epoch form not found"
"$PM_BIN/pminstquery" -a noarch pmiqe-7:1.0-2 > "$T/e2" || fail "architecture filter missed"
[ -s "$T/e1" ] && cmp -s "$T/e1" "$T/e2" || fail "architecture filter changed the header"

expect_fail 1 "pmiq-2.5-3.x86_64 is not installed" "$PM_BIN/pminstquery" -a x86_64 pmiq-2.5-3
expect_fail 1 "pmiq-9:2.5-3 is not installed" "$PM_BIN/pminstquery" pmiq-9:2.5-3
expect_fail 1 "pmiq-2.6-3 is not installed" "$PM_BIN/pminstquery" pmiq-2.6-3
expect_fail 1 "package name must be in n-(e:)v-r format" "$PM_BIN/pminstquery" pmiq-2.5
expect_fail 1 "package name must be in n-(e:)v-r format" "$PM_BIN/pminstquery" -1.0-2
for args in "" "pmiq-2.5-3 extra" "-b noarch pmiq-2.5-3" "-a noarch pmiq-2.5-3 extra"; do
  # shellcheck disable=SC2086
  expect_fail 1 "usage: pminstquery package" "$PM_BIN/pminstquery" $args
done
[ ! -s "$T/.out" ] || fail "usage error wrote to standard output"
echo ok
