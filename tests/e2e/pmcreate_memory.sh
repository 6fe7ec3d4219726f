# pmcreate --memory: deltas made in bounded memory, applied with pmrestore -r,
# rebuild the new package byte for byte, standard and -r, with budgets far
# below the payload, on packages whose files grow, shrink, move and are
# renamed; they stay close to the delta made in memory, and pmcreate stays
# within a data limit (set here with ulimit -d) under which the in-memory
# diff of the same pair runs out of memory. Without an option, a pair too
# large for that limit is made in bounded memory by itself.
source "$(dirname "$0")/lib.sh"
C=$PM_BIN/pmcreate

size() { stat -c %s "$1"; }
# within LABEL BASE PERCENT: delta LABEL is at most PERCENT % of delta BASE.
within() {
  [ "$(size "$T/$1.pm")" -le $(( $(size "$T/$2.pm") * $3 / 100 )) ] ||
    fail "$1: $(size "$T/$1.pm") bytes, $2 $(size "$T/$2.pm")"
}

# Packages of about 14 MB of payload: a 6 MB data file whose blocks move
# (-x shuffle) and five files of 1.5 MB that grow, shrink, move to another
# directory, are renamed, or are renamed with their version.
old=$(mkrpm_fileset pmbud 1 1500 -k 6000 -x shuffle,many=30)
new=$(mkrpm_fileset pmbud 2 1500 -k 6000 -x shuffle,many=30)

roundtrip inmem "$old" "$new" "$old" "$new"
roundtrip inmem-rpmonly "$old" "$new" -r "$old" "$new"
# The bounded deltas are compressed like the payload: compared with
# in-memory deltas compressed the same way.
roundtrip inmem-z "$old" "$new" -z rpm "$old" "$new"
roundtrip inmem-rpmonly-z "$old" "$new" -z rpm -r "$old" "$new"
roundtrip mem "$old" "$new" -v --memory 4M "$old" "$new"
grep -qxF "writing pakmorph..." "$T/mem.out" || fail "no writing line"
! grep -qxF "creating diff..." "$T/mem.out" || fail "creating diff line in bounded mode"
roundtrip mem-rpmonly "$old" "$new" -r --memory 4096K "$old" "$new"
roundtrip mem-small "$old" "$new" --memory 1M "$old" "$new"
roundtrip mem-exact "$old" "$new" --memory 1M -z xz,off "$old" "$new"
roundtrip mem-gzipadd "$old" "$new" -r --memory 1M -z bzip2,gzip.5 "$old" "$new"
within mem inmem-z 130
within mem-rpmonly inmem-rpmonly-z 130

# The in-memory diff of this pair needs about 60 MB of data; these need a
# few on top of the program's own.
( ulimit -d 40000; roundtrip limited "$old" "$new" --memory 4M "$old" "$new" )
( ulimit -d 30000; roundtrip limited-small "$old" "$new" -r --memory 1M "$old" "$new" )
( ulimit -d 40000; roundtrip limited-default "$old" "$new" "$old" "$new" )
within limited-default inmem-z 130

# Small packages, and -u, which ignores the budget.
sold=$(mkrpm -n pmct -v 1.0 -d md5 -x many=40)
snew=$(mkrpm -n pmct -v 1.1 -d md5 -x many=40)
roundtrip small "$sold" "$snew" --memory 64K "$sold" "$snew"
roundtrip small-rpmonly "$sold" "$snew" -r --memory 64K "$sold" "$snew"
roundtrip self "$snew" "$snew" -u "$snew"
roundtrip self-memory "$snew" "$snew" -u --memory 64K "$snew"
cmp -s "$T/self.pm" "$T/self-memory.pm" || fail "-u --memory 64K differs from -u"

for bad in 0 12Q M 1MB -5 99999999999G; do
  expect_fail 1 "illegal memory size: $bad" "$C" --memory "$bad" "$sold" "$snew" "$T/x.pm"
done
expect_fail 1 "-m and --memory exclude each other" "$C" -m 4 --memory 4M "$sold" "$snew" "$T/x.pm"
echo ok
