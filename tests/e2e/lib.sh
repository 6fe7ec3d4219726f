# Shared helpers for the end-to-end scripts (sourced).
set -euo pipefail
: "${PM_BIN:?PM_BIN must point at the built programs}"
: "${PM_SRC:?PM_SRC must point at the source tree}"
: "${PM_FIXTURES:=${TMPDIR:-/tmp}/pmfixtures}"
mkdir -p "$PM_FIXTURES"

T=$(mktemp -d "${TMPDIR:-/tmp}/pme2e.XXXXXX")
trap 'rm -rf "$T" 2>/dev/null || { sleep 1; rm -rf "$T"; }' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# mkrpm ARGS... : builds (or takes from the cache) a fixture package, prints its path.
mkrpm() { bash "$PM_SRC/tests/fixtures/mkrpm.sh" -o "$PM_FIXTURES" "$@"; }

# mkrpm_fileset NAME VERSION KB MKRPM-ARGS... : a package NAME of version
# 1.VERSION (1 or 2) that also holds the file set of mkfileset.py: files of
# KB KiB that grow, shrink, move and are renamed from version 1 to 2.
mkrpm_fileset() {
  local name=$1 v=$2 kb=$3 args=()
  shift 3
  # Under the fixture cache, so that the package's cache key stays the same.
  local dir=$PM_FIXTURES/fileset-$name-$v-$kb
  python3 "$PM_SRC/tests/fixtures/mkfileset.py" "$dir" "$v" "$kb" >"$T/fileset.args"
  while read -r a; do args+=(-f "$a"); done <"$T/fileset.args"
  mkrpm -n "$name" -v "1.$v" "$@" "${args[@]}"
}

# roundtrip LABEL OLD NEW PMCREATE-ARGS... : makes $T/LABEL.pm with pmcreate
# (the arguments end with the packages; its output goes to $T/LABEL.out),
# applies it to OLD with pmrestore -r and compares the result with NEW.
roundtrip() {
  local label=$1 old=$2 new=$3; shift 3
  "$PM_BIN/pmcreate" "$@" "$T/$label.pm" >"$T/$label.out" || fail "$label: pmcreate $*"
  "$PM_BIN/pmrestore" -r "$old" "$T/$label.pm" "$T/$label.rpm" >/dev/null || fail "$label: pmrestore"
  cmp -s "$new" "$T/$label.rpm" || fail "$label: rebuilt package differs"
}

# expect_fail STATUS MESSAGE CMD... : runs CMD, which must exit with STATUS and
# print exactly MESSAGE (one line) on standard error.
expect_fail() {
  local want_status=$1 want_msg=$2; shift 2
  local st=0
  "$@" >"$T/.out" 2>"$T/.err" || st=$?
  [ "$st" = "$want_status" ] || fail "$* exited $st, wanted $want_status (stderr: $(cat "$T/.err"))"
  [ "$(cat "$T/.err")" = "$want_msg" ] || fail "$*: stderr '$(cat "$T/.err")', wanted '$want_msg'"
}

# A private package database under $T, reached through $HOME/.rpmmacros, so
# that installing never touches the system's database.
private_rpmdb() {
  mkdir -p "$T/home" "$T/rpmdb"
  echo "%_dbpath $T/rpmdb" > "$T/home/.rpmmacros"
  export HOME="$T/home"
  rpm --initdb
}

# rpm_install PKG... : installs into the private database (Debian's rpm warns
# on every direct install; the warning is dropped, real errors fail the test).
rpm_install() {
  rpm -i --nodeps "$@" 2>"$T/.rpmerr" || { cat "$T/.rpmerr" >&2; fail "rpm -i $*"; }
}

# v4_chain P1 P2 P3 : version 4 deltas P1 -> P2 ($T/s12.pm standard, its
# target header compressed as a chain's first delta carries it; $T/r12.pm
# package-only) and P2 -> P3 ($T/s23.pm, $T/r23.pm) combine with pmmerge
# into ones ($T/s13.pm, $T/r13.pm) that rebuild P3 from the package file P1,
# and the standard one from the installed P1.
v4_chain() {
  local p1=$1 p2=$2 p3=$3 form
  "$PM_BIN/pmcreate" -V 4 --header compress "$p1" "$p2" "$T/s12.pm" >/dev/null || fail "pmcreate --header compress"
  "$PM_BIN/pmcreate" -r -V 4 "$p1" "$p2" "$T/r12.pm" >/dev/null || fail "pmcreate -r 1-2"
  "$PM_BIN/pmcreate" -V 4 "$p2" "$p3" "$T/s23.pm" >/dev/null || fail "pmcreate 2-3"
  "$PM_BIN/pmcreate" -r -V 4 "$p2" "$p3" "$T/r23.pm" >/dev/null || fail "pmcreate -r 2-3"
  for form in s r; do
    "$PM_BIN/pmmerge" "$T/${form}12.pm" "$T/${form}23.pm" "$T/${form}13.pm" >/dev/null 2>"$T/.err" ||
      fail "$form: pmmerge: $(cat "$T/.err")"
    "$PM_BIN/pmrestore" -r "$p1" "$T/${form}13.pm" "$T/${form}13.rpm" || fail "$form: pmrestore merged"
    cmp -s "$p3" "$T/${form}13.rpm" || fail "$form: merged delta rebuilds another package"
  done
  "$PM_BIN/pmrestore" "$T/s13.pm" "$T/inst13.rpm" || fail "installed: merged"
  cmp -s "$p3" "$T/inst13.rpm" || fail "installed: merged delta rebuilds another package"
}
