# Packages built by rpmbuild with the payload settings of current
# distributions (zstd levels up to 19, worker threads, long-distance
# matching; multithreaded xz, xz level 0) through every mode that rebuilds a
# package or an image: standard and rpm-only deltas, self deltas, windowed
# deltas, zstd as delta and add-data compression, pmmerge, installed files,
# delta ISOs and shards. Every rebuilt file must equal the real one.
source "$(dirname "$0")/lib.sh"
B=$PM_BIN
private_rpmdb

settings=(w19.zstdio w3.zstdio w19T4.zstdio w19L.zstdio w6T4.xzdio w2T0.xzdio w0.xzdio)
shown=(zstd.19 zstd.3 zstd.19T0 zstd.19L27 xz.6T0 xz.2T0 xz.0)

# rebuilt LABEL OLD DELTA NEW : pmrestore -r OLD DELTA gives NEW.
rebuilt() {
  "$B/pmrestore" -r "$2" "$3" "$T/out.rpm" >"$T/.msgs" 2>&1 || fail "$1: pmrestore ($(cat "$T/.msgs"))"
  cmp -s "$4" "$T/out.rpm" || fail "$1: rebuilt package differs"
}

# delta LABEL OLD NEW OPTIONS... : makes $T/LABEL.pmr and applies it to OLD.
delta() {
  local label=$1 old=$2 new=$3; shift 3
  "$B/pmcreate" "$@" "$old" "$new" "$T/$label.pmr" >"$T/.msgs" 2>&1 || fail "$label: pmcreate $* ($(cat "$T/.msgs"))"
  [ ! -s "$T/.msgs" ] || fail "$label: pmcreate printed $(cat "$T/.msgs")"
  rebuilt "$label" "$old" "$T/$label.pmr" "$new"
}

mkdir -p "$T/iso-old/RPMS" "$T/iso-new/RPMS"
for i in "${!settings[@]}"; do
  s=${settings[i]} n=ps$i
  old=$(mkrpm -n $n -v 1.0 -c $s -P "$T/root")
  new=$(mkrpm -n $n -v 1.1 -c $s -P "$T/root")
  [ "$(rpm -qp --qf '%{PAYLOADFLAGS}' "$new" 2>/dev/null)" = "$(echo $s | sed 's/^w//; s/\..*//')" ] ||
    fail "$s: rpmbuild did not record the setting"
  delta "$s-std" "$old" "$new"
  delta "$s-r" "$old" "$new" -r
  delta "$s-m" "$old" "$new" -m 1
  delta "$s-zstd" "$old" "$new" -z zstd.19,zstd
  delta "$s-addxz" "$old" "$new" -r -z ,xz
  "$B/pmcreate" -u "$new" "$T/$s-self.pmr" >/dev/null || fail "$s: pmcreate -u"
  rebuilt "$s-self" "$new" "$T/$s-self.pmr" "$new"
  "$B/pmcreate" -u -r "$new" "$T/$s-selfr.pmr" >/dev/null || fail "$s: pmcreate -u -r"
  rebuilt "$s-selfr" "$new" "$T/$s-selfr.pmr" "$new"
  got=$("$B/pmrestore" -i "$T/$s-std.pmr" | sed -n 's/^target payload compression: //p')
  [ "$got" = "${shown[i]}" ] || fail "$s: info shows '$got', wanted ${shown[i]}"

  # A chain of two deltas merged into one.
  newer=$(mkrpm -n $n -v 1.2 -c $s -x nolink)
  "$B/pmcreate" "$new" "$newer" "$T/$s-2.pmr" >/dev/null || fail "$s: second delta"
  "$B/pmmerge" "$T/$s-std.pmr" "$T/$s-2.pmr" "$T/$s-merged.pmr" || fail "$s: pmmerge"
  rebuilt "$s-merged" "$old" "$T/$s-merged.pmr" "$newer"

  # From the installed files, and the on-disk check.
  rpm_install "$old"
  "$B/pmrestore" "$T/$s-std.pmr" "$T/inst.rpm" >"$T/.msgs" 2>&1 || fail "$s: installed ($(cat "$T/.msgs"))"
  cmp -s "$new" "$T/inst.rpm" || fail "$s: package rebuilt from installed files differs"
  "$B/pmrestore" -c "$T/$s-std.pmr" >"$T/.msgs" 2>&1 || fail "$s: -c ($(cat "$T/.msgs"))"
  rpm -e --nodeps $n 2>/dev/null || fail "$s: rpm -e"

  cp "$old" "$T/iso-old/RPMS/$n-1.0-1.noarch.rpm"
  cp "$new" "$T/iso-new/RPMS/$n-1.1-1.noarch.rpm"
done

# Delta ISOs: a record for each changed package, whatever its compression.
xorriso -as mkisofs -R -quiet -o "$T/old.iso" "$T/iso-old" 2>/dev/null
xorriso -as mkisofs -R -quiet -o "$T/new.iso" "$T/iso-new" 2>/dev/null
"$B/pmisocreate" "$T/old.iso" "$T/new.iso" "$T/d.pmdi" >"$T/create.out" 2>"$T/create.err" ||
  fail "pmisocreate ($(cat "$T/create.err"))"
[ ! -s "$T/create.err" ] || fail "pmisocreate complained: $(cat "$T/create.err")"
# Coded records need version 3, so that an older reader stops at the head.
[ "$(head -c 8 "$T/d.pmdi" | od -An -tx1 | tr -d ' \n')" = 504d444900000003 ] ||
  fail "delta ISO with coded records is not version 3"
for i in "${!settings[@]}"; do
  grep -q "^ps$i.noarch (${shown[i]}): creating delta" "$T/create.out" || fail "no ${shown[i]} record"
done
"$B/pmisorestore" "$T/old.iso" "$T/d.pmdi" "$T/rebuilt.iso" >"$T/restore.out" 2>&1 ||
  fail "pmisorestore ($(cat "$T/restore.out"))"
cmp -s "$T/new.iso" "$T/rebuilt.iso" || fail "rebuilt image differs"

# Shards of the new image: the packages extracted by their ranges, and the
# image assembled from them, byte for byte.
"$B/isoshard" make "$T/new.iso" "$T/new.pmsh" || fail "isoshard make"
mkdir "$T/pkgs"
while read -r range _ key; do
  "$B/isoshard" extract "$T/new.iso" "$range" "$T/pkgs/$range" || fail "isoshard extract $key"
  cmp -s "$T/iso-new/RPMS/${key%.noarch}-1.1-1.noarch.rpm" "$T/pkgs/$range" || fail "extracted $key differs"
done < <("$B/isoshard" listiso "$T/new.iso")
"$B/isoshard" assemble "$T/new.pmsh" "$T/pkgs" "$T/assembled.iso" >/dev/null || fail "isoshard assemble"
cmp -s "$T/new.iso" "$T/assembled.iso" || fail "assembled image differs"
echo ok
