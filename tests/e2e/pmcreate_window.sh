# pmcreate -m: windowed deltas of real packages, applied with pmrestore -r,
# must rebuild the new package byte for byte; -m 0 and -m with -u change
# nothing.
source "$(dirname "$0")/lib.sh"
C=$PM_BIN/pmcreate
R=$PM_BIN/pmrestore

# wtrip LABEL OLD NEW PMCREATE-ARGS... : the arguments end with the packages.
wtrip() {
  local label=$1 old=$2 new=$3; shift 3
  "$C" "$@" "$T/$label.pm" >"$T/$label.out" || fail "$label: pmcreate $*"
  "$R" -r "$old" "$T/$label.pm" "$T/$label.rpm" >/dev/null || fail "$label: pmrestore"
  cmp -s "$new" "$T/$label.rpm" || fail "$label: rebuilt package differs"
}
size() { stat -c %s "$1"; }

# Small packages: everything fits one window.
old=$(mkrpm -n pmct -v 1.0 -d md5 -x many=40)
new=$(mkrpm -n pmct -v 1.1 -d md5 -x many=40)
wtrip small "$old" "$new" -v -m 1 "$old" "$new"
grep -qxF "writing pakmorph..." "$T/small.out" || fail "no writing line"
! grep -qxF "creating diff..." "$T/small.out" || fail "creating diff line in windowed mode"
wtrip small-rpmonly "$old" "$new" -r -m 1 "$old" "$new"
wtrip small-exact "$old" "$new" -m 1 -z xz,off "$old" "$new"
wtrip small-gzipadd "$old" "$new" -r -m 1 -z bzip2,gzip.5 "$old" "$new"

# -m 0 is no windowing; with -u the window is ignored.
wtrip plain "$old" "$new" "$old" "$new"
wtrip zero "$old" "$new" -m 0 "$old" "$new"
cmp -s "$T/plain.pm" "$T/zero.pm" || fail "-m 0 differs from no -m"
wtrip self "$new" "$new" -u "$new"
wtrip self-window "$new" "$new" -u -m 1 "$new"
cmp -s "$T/self.pm" "$T/self-window.pm" || fail "-u -m 1 differs from -u"
wtrip self-rpmonly-window "$new" "$new" -u -r -m 1 "$new"

# Packages of about 24 windows of 256 KiB. Where the versions differ only
# line by line the windows keep in step: the delta stays close to the one
# made in memory.
bigold=$(mkrpm -n pmwin -v 1.0 -k 6000)
bignew=$(mkrpm -n pmwin -v 1.1 -k 6000)
# (The windowed delta is compressed like the payload: so is the in-memory
# one it is compared with.)
wtrip big "$bigold" "$bignew" "$bigold" "$bignew"
wtrip big-z "$bigold" "$bignew" -z rpm "$bigold" "$bignew"
wtrip big-window "$bigold" "$bignew" -m 1 "$bigold" "$bignew"
wtrip big-window-rpmonly "$bigold" "$bignew" -r -m 1 "$bigold" "$bignew"
[ "$(size "$T/big-window.pm")" -le $(( $(size "$T/big-z.pm") * 11 / 10 )) ] ||
  fail "windowed delta $(size "$T/big-window.pm") bytes, in memory $(size "$T/big-z.pm")"

# Blocks of the data file moved by up to 768 KiB, across window ends; an xz
# payload delivers the new data in pieces of its own size.
shold=$(mkrpm -n pmwin -v 1.0 -k 6000 -x shuffle)
shnew=$(mkrpm -n pmwin -v 1.1 -k 6000 -x shuffle)
wtrip shuffle "$shold" "$shnew" -m 1 "$shold" "$shnew"
wtrip shuffle-rpmonly "$shold" "$shnew" -r -m 1 "$shold" "$shnew"
wtrip shuffle-exact "$shold" "$shnew" -m 3 -z uncompressed,off "$shold" "$shnew"
[ "$(size "$T/shuffle.pm")" -lt $(( $(size "$shnew") / 2 )) ] || fail "shuffled: windowed delta too large"
xzold=$(mkrpm -n pmwin -v 1.0 -k 6000 -x shuffle -c w6.xzdio)
xznew=$(mkrpm -n pmwin -v 1.1 -k 6000 -x shuffle -c w6.xzdio)
wtrip shuffle-xz "$xzold" "$xznew" -m 2 "$xzold" "$xznew"
wtrip shuffle-xz-rpmonly "$xzold" "$xznew" -r -m 2 "$xzold" "$xznew"
echo ok
