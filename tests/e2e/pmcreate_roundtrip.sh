# pmcreate's option combinations applied with pmrestore -r: the rebuilt
# package must be byte-identical to the new one.
source "$(dirname "$0")/lib.sh"
C=$PM_BIN/pmcreate
R=$PM_BIN/pmrestore

# trip LABEL OLD NEW PMCREATE-ARGS... : the arguments end with the packages.
trip() {
  local label=$1 old=$2 new=$3; shift 3
  "$C" "$@" "$T/$label.pm" >/dev/null || fail "$label: pmcreate $*"
  "$R" -r "$old" "$T/$label.pm" "$T/$label.rpm" >/dev/null || fail "$label: pmrestore"
  cmp -s "$new" "$T/$label.rpm" || fail "$label: rebuilt package differs"
}

old=$(mkrpm -n pmct -v 1.0 -d md5 -x many=40)
new=$(mkrpm -n pmct -v 1.1 -d md5 -x many=40)
trip xz-exact "$old" "$new" -z xz,off "$old" "$new"
trip gzip6 "$old" "$new" -z gzip.6 "$old" "$new"
trip gzip-add "$old" "$new" -z bzip2,gzip.5 "$old" "$new"
trip v1 "$old" "$new" -V 1 "$old" "$new"
trip v2 "$old" "$new" -V 2 -z lzma "$old" "$new"
trip window "$old" "$new" -m 1 "$old" "$new"
trip rpmonly-xz "$old" "$new" -r -z xz,off "$old" "$new"
# Each match search by name, with add data and exact.
for m in hash sufsort; do
  trip $m "$old" "$new" -M $m "$old" "$new"
  trip $m-rpmonly-exact "$old" "$new" -M $m -r -z gzip,off "$old" "$new"
done

# Without -M (and with -M auto) both searches run and the smaller delta is
# kept; on the demo pair the suffix sort's delta is nearly twice the block
# hash's.
o=$(mkrpm -n pmdemo -v 1.0 -k 512)
n=$(mkrpm -n pmdemo -v 1.1 -k 512)
for m in hash sufsort auto; do trip demo-$m "$o" "$n" -M $m "$o" "$n"; done
trip demo-default "$o" "$n" "$o" "$n"
cmp -s "$T/demo-auto.pm" "$T/demo-default.pm" || fail "-M auto is not the default"
h=$(stat -c %s "$T/demo-hash.pm") s=$(stat -c %s "$T/demo-sufsort.pm") a=$(stat -c %s "$T/demo-auto.pm")
least=$(( h < s ? h : s ))
[ "$a" -le $(( least + least / 100 )) ] || fail "auto delta $a bytes, hash $h, sufsort $s"

# The delta data is xz unless -z names a compression ("rpm": the
# payload's); pmrestore -i names the kind it detects.
for c in w9.gzdio:gzip w9.bzdio:bzip w2.xzdio:xz w7.lzdio:lzma; do
  IFS=: read -r pay rpm <<<"$c"
  o=$(mkrpm -n pmctc -v 1.0 -c "$pay" -k 256)
  n=$(mkrpm -n pmctc -v 1.1 -c "$pay" -k 256)
  for r in "" -r; do
    trip "comp-$pay$r" "$o" "$n" $r "$o" "$n"
    "$R" -i "$T/comp-$pay$r.pm" | grep -qx "pakmorph compression: xz" || fail "$pay$r: not xz"
    trip "comp-$pay$r-rpm" "$o" "$n" $r -z rpm "$o" "$n"
    "$R" -i "$T/comp-$pay$r-rpm.pm" | grep -qx "pakmorph compression: $rpm" || fail "$pay$r: -z rpm not $rpm"
  done
done

# Pruned files: the old data lacks them, the delta still rebuilds the package.
printf '/opt/pmtest/pmct/share/data.txt\n./opt/pmtest/pmct/share/f00003\n' > "$T/prune"
trip prune "$old" "$new" -l "$T/prune" "$old" "$new"
[ "$(stat -c %s "$T/prune.pm")" -gt "$(stat -c %s "$T/gzip6.pm")" ] || fail "pruning did not grow the delta"

# Package lists: list2 as the package itself, and as a list that marks a
# file unpatched whose digest list1 does not confirm.
rpm -qp --qf '%{NAME}\n%{VERSION}-%{RELEASE}\n[%{FILENAMES}\t%{FILEMODES}\t%{FILESIZES}\t%{FILEDIGESTS}\n]' \
  "$old" 2>/dev/null > "$T/files"
python3 - "$T/files" "$T" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().splitlines()
entries = []
for l in lines[2:]:
    name, mode, size, md5 = l.split("\t")
    e = {"name": "." + name, "mode": int(mode), "size": int(size)}
    if int(size):
        wrong = name.endswith("/share/f00007")
        e["md5"] = "00" * 16 if wrong or not md5 else md5
    entries.append(e)
head = {"name": lines[0], "evr": lines[1]}
json.dump(dict(head, entries=entries), open(sys.argv[2] + "/l1.json", "w"))
json.dump(dict(head, entries=entries, strings=["patch"],
               unpatched=["opt/pmtest/pmct/share/f00007"]), open(sys.argv[2] + "/l2.json", "w"))
PY
python3 "$PM_SRC/tests/fixtures/mkpkglist.py" "$T/l1.json" "$T/l1"
python3 "$PM_SRC/tests/fixtures/mkpkglist.py" "$T/l2.json" "$T/l2"
trip lists-pkg "$old" "$new" -p "$T/l1" "$old" "$old" "$new"
"$C" -vv -p "$T/l1" "$T/l2" "$old" "$new" "$T/lists.pm" > "$T/v" || fail "pmcreate -p lists"
grep -qxF "skipping opt/pmtest/pmct/share/f00007: unpatched but different" "$T/v" || fail "-p skip"
"$R" -r "$old" "$T/lists.pm" "$T/lists.rpm" && cmp -s "$new" "$T/lists.rpm" || fail "-p lists round trip"

# Self deltas with other compressions.
trip self-xz "$new" "$new" -u -z xz "$new"
trip self-rpmonly "$new" "$new" -u -r -z bzip2 "$new"
trip self-exact "$new" "$new" -u -z uncompressed,off "$new"
echo ok
