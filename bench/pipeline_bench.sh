#!/usr/bin/env bash
# Pipeline benchmark on real packages: for package pairs of several payload
# sizes and compressions it measures, each under /usr/bin/time -v,
#   pmcreate            a standard delta
#   pmcreate -r         a delta against the old package file only
#   pmrestore -r        applying each of the two deltas to the old package file
#   reference           the system's compressor alone recompressing the new
#                       payload like the package has it (the floor for
#                       pmrestore, which has to do that too)
# and, on two images holding about ten such packages each,
#   pmisocreate / pmisorestore.
# Every rebuilt package and image is compared with the original. The result
# is a markdown table on standard output (progress goes to standard error).
#
# usage: bench/pipeline_bench.sh [options] BUILD_DIR   (programs in BUILD_DIR/bin)
#   -s SIZES   payload sizes in MiB of the generated pairs (default "1 20 200")
#   -c COMPS   payload compressions (default "w9.gzdio w6.xzdio w9.bzdio w7.lzdio")
#   -b COMPS   compressions for which the largest of several sizes is skipped,
#              because making and recompressing it takes many minutes (default
#              "w6.xzdio w7.lzdio")
#   -m N       also a 20 MiB w9.gzdio pair with N more small files (default
#              5000; 0 leaves it out)
#   -i N       number of packages per image (default 10; 0 leaves the images out)
#   -I MIB     payload size in MiB of the image packages (default 20)
#   -C DIR     directory of real package pairs (default
#              /work/shared/tools/corpus); used instead of generated pairs if
#              it exists: its *.rpm files are grouped by name and architecture
#              and each two consecutive versions make a pair
#   -o FILE    also write the table to FILE
# Generated packages are cached in BUILD_DIR/bench-fixtures (tests/fixtures/
# mkrpm.sh caches by its arguments), so a second run skips building them.
# Timings are of warm runs: the inputs were just written or read.
set -euo pipefail

sizes="1 20 200" comps="w9.gzdio w6.xzdio w9.bzdio w7.lzdio" slow="w6.xzdio w7.lzdio"
many=5000 isocount=10 isomib=20 corpus=/work/shared/tools/corpus outfile=
while getopts "s:c:b:m:i:I:C:o:" opt; do
  case $opt in
    s) sizes=$OPTARG ;; c) comps=$OPTARG ;; b) slow=$OPTARG ;; m) many=$OPTARG ;;
    i) isocount=$OPTARG ;; I) isomib=$OPTARG ;; C) corpus=$OPTARG ;; o) outfile=$OPTARG ;;
    *) sed -n '2,31p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,31p' "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
B=$build/bin
for p in pmcreate pmrestore pmisocreate pmisorestore; do
  [ -x "$B/$p" ] || { echo "pipeline_bench.sh: $B/$p is missing; build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "pipeline_bench.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
fixtures=$build/bench-fixtures
mkdir -p "$fixtures"
T=$(mktemp -d "${TMPDIR:-/tmp}/pmpipe.XXXXXX")
trap 'rm -rf "$T"' EXIT

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

# measure CMD...: runs CMD under /usr/bin/time -v and sets W (wall s), U
# (user s), S (system s) and R (peak RSS KiB). A run shorter than 2 s is done
# three times and the fastest counts. A failing CMD ends the run.
measure() {
  local i bw= bu bs br
  for i in 1 2 3; do
    if ! /usr/bin/time -v -o "$T/time" "$@" >"$T/out" 2>"$T/err"; then
      cat "$T/out" "$T/err" >&2
      echo "pipeline_bench.sh: failed: $*" >&2
      exit 1
    fi
    W=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, a, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i]; printf "%.2f", s }' "$T/time")
    U=$(awk -F': ' '/User time/ { print $2 }' "$T/time")
    S=$(awk -F': ' '/System time/ { print $2 }' "$T/time")
    R=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$T/time")
    if [ -z "$bw" ] || awk -v a="$W" -v b="$bw" 'BEGIN { exit !(a < b) }'; then bw=$W bu=$U bs=$S br=$R; fi
    awk -v a="$W" 'BEGIN { exit !(a < 2) }' || break
  done
  W=$bw U=$bu S=$bs R=$br
  total=$(awk -v a="$total" -v b="$W" 'BEGIN { printf "%.2f", a + b }')
}
total=0

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
kib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1024 }'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", 100 * a / b }'; }
rate() { awk -v b="$1" -v w="$2" 'BEGIN { if (w > 0) printf "%.1f", b / 1048576 / w; else printf "-" }'; }
fsize() { stat -c %s "$1"; }
nevra() { rpm -qp --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}' "$1" 2>/dev/null; }
comprname() { rpm -qp --qf '%{PAYLOADCOMPRESSOR}-%{PAYLOADFLAGS}' "$1" 2>/dev/null; }
# uncompressed payload (cpio archive) size as recorded in the package
payload() { rpm -qp --qf '%{LONGARCHIVESIZE}' "$1" 2>/dev/null; }

rows=()
# row LABEL COMPRESSION PAYLOAD NEWSIZE STEP DELTASIZE
row() {
  local d=- r=-
  if [ -n "$6" ]; then d=$(kib "$6"); r=$(pct "$6" "$4"); fi
  rows+=("| $1 | $2 | $(mib "$3") | $(mib "$4") | $5 | $d | $r | $W | $U | $S | $(awk -v k="$R" 'BEGIN { printf "%.1f", k / 1024 }') | $(rate "$3" "$W") |")
}

# bench_pair LABEL OLD NEW
bench_pair() {
  local label=$1 old=$2 new=$3 comp pl ns d
  comp=$(comprname "$new") pl=$(payload "$new") ns=$(fsize "$new")
  for kind in std rpm; do
    local opts=() name="pmcreate"
    [ $kind = rpm ] && opts=(-r) name="pmcreate -r"
    log "$label: $name"
    measure "$B/pmcreate" "${opts[@]}" "$old" "$new" "$T/$kind.pm"
    d=$(fsize "$T/$kind.pm")
    row "$label" "$comp" "$pl" "$ns" "$name" "$d"
  done
  for kind in std rpm; do
    local name="pmrestore -r (std delta)"
    [ $kind = rpm ] && name="pmrestore -r (-r delta)"
    log "$label: $name"
    measure "$B/pmrestore" -r "$old" "$T/$kind.pm" "$T/out.rpm"
    cmp -s "$T/out.rpm" "$new" || { echo "pipeline_bench.sh: $label: $name did not rebuild $new" >&2; exit 1; }
    row "$label" "$comp" "$pl" "$ns" "$name" ""
    rm -f "$T/out.rpm"
  done
  rm -f "$T/std.pm" "$T/rpm.pm"
  # The floor for pmrestore: the system's compressor alone recompressing the
  # new payload with the same kind and level.
  local ref
  if ref=$(refcmd "$new"); then
    rpm2cpio "$new" > "$T/payload.cpio"
    log "$label: reference $ref"
    measure sh -c "$ref < '$T/payload.cpio' > /dev/null"
    row "$label" "$comp" "$pl" "$ns" "reference: $ref" ""
    rm -f "$T/payload.cpio"
  fi
}

# refcmd PACKAGE: prints the command line that compresses like the package's
# payload, or fails for a kind without one
refcmd() {
  local c l
  c=$(rpm -qp --qf '%{PAYLOADCOMPRESSOR}' "$1" 2>/dev/null) l=$(rpm -qp --qf '%{PAYLOADFLAGS}' "$1" 2>/dev/null)
  l=${l//[!0-9]/}
  case $c in
    gzip) echo "gzip -n -${l:-9}" ;;
    bzip2) echo "bzip2 -${l:-9}" ;;
    xz) echo "xz -${l:-6}" ;;
    lzma) echo "xz --format=lzma -${l:-7}" ;;
    *) return 1 ;;
  esac
}

# mkpkg NAME VERSION MIB COMP [EXTRA]: builds (or finds in the cache) a
# generated package whose payload is about MIB MiB and prints its path. The
# big file's lines average about 56 bytes where mkrpm.sh counts 48 per KiB.
mkpkg() {
  local k=$(( $3 * 1024 * 6 / 7 ))
  [ $k -gt 0 ] || k=1
  bash "$src/tests/fixtures/mkrpm.sh" -o "$fixtures" -n "$1" -v "$2" -k "$k" -c "$4" ${5:+-x "$5"}
}

# The pairs: from the corpus, or generated.
pairs=()   # "label old new" with no blanks in the parts
if [ -d "$corpus" ]; then
  log "using the package pairs in $corpus"
  while IFS= read -r -d '' f; do
    printf '%s %s %s\n' "$(rpm -qp --qf '%{NAME}.%{ARCH}' "$f" 2>/dev/null)" \
      "$(rpm -qp --qf '%{EPOCHNUM}:%{VERSION}-%{RELEASE}' "$f" 2>/dev/null)" "$f"
  done < <(find "$corpus" -name '*.rpm' -print0) | sort -k1,1 -k2,2V > "$T/corpus"
  prev_key= prev_file=
  while read -r key evr file; do
    [ "$key" = "$prev_key" ] && pairs+=("$key $prev_file $file")
    prev_key=$key prev_file=$file
  done < "$T/corpus"
  [ ${#pairs[@]} -gt 0 ] || { echo "pipeline_bench.sh: no package pairs in $corpus" >&2; exit 1; }
else
  log "no corpus at $corpus: generating package pairs with tests/fixtures/mkrpm.sh"
  largest=0
  for s in $sizes; do [ "$s" -gt "$largest" ] && largest=$s; done
  for s in $sizes; do
    for c in $comps; do
      if [ "$s" -eq "$largest" ] && [ "$(wc -w <<< "$sizes")" -gt 1 ] && [[ " $slow " == *" $c "* ]]; then
        log "skipping $s MiB $c (slow compression, -b)"; continue
      fi
      n=pmb$s${c//./}
      log "building $n 1.0 and 1.1 ($s MiB, $c)"
      o=$(mkpkg "$n" 1.0 "$s" "$c") nw=$(mkpkg "$n" 1.1 "$s" "$c")
      pairs+=("$s-MiB $o $nw")
    done
  done
  if [ "$many" -gt 0 ]; then
    log "building pmmany 1.0 and 1.1 (20 MiB, w9.gzdio, $many small files)"
    o=$(mkpkg pmmany 1.0 20 w9.gzdio "many=$many") nw=$(mkpkg pmmany 1.1 20 w9.gzdio "many=$many")
    pairs+=("20-MiB+$many-files $o $nw")
  fi
fi

load_start=$(cut -d' ' -f1 /proc/loadavg)
for p in "${pairs[@]}"; do
  read -r label old new <<< "$p"
  bench_pair "$label" "$old" "$new"
done

# Two images with isocount packages each: old and new versions, compressions
# taken in turn from the list, files named as a distribution names them.
iso_rows=()
if [ "$isocount" -gt 0 ]; then
  mkdir -p "$T/iso/old/pkgs" "$T/iso/new/pkgs"
  if [ -d "$corpus" ]; then
    i=0
    for p in "${pairs[@]}"; do
      [ $i -lt "$isocount" ] || break
      read -r label old new <<< "$p"
      cp "$old" "$T/iso/old/pkgs/$(nevra "$old").rpm"
      cp "$new" "$T/iso/new/pkgs/$(nevra "$new").rpm"
      i=$((i + 1))
    done
  else
    read -ra clist <<< "$comps"
    for ((i = 0; i < isocount; i++)); do
      c=${clist[i % ${#clist[@]}]}
      n=$(printf 'pmiso%02d' $i)
      log "building $n 1.0 and 1.1 ($isomib MiB, $c) for the images"
      o=$(mkpkg "$n" 1.0 "$isomib" "$c") nw=$(mkpkg "$n" 1.1 "$isomib" "$c")
      cp "$o" "$T/iso/old/pkgs/$n-1.0-1.noarch.rpm"
      cp "$nw" "$T/iso/new/pkgs/$n-1.1-1.noarch.rpm"
    done
  fi
  echo "old image" > "$T/iso/old/README"; echo "new image" > "$T/iso/new/README"
  bash "$src/tests/fixtures/mkiso.sh" -o "$T/old.iso" "$T/iso/old" >/dev/null
  bash "$src/tests/fixtures/mkiso.sh" -o "$T/new.iso" "$T/iso/new" >/dev/null
  npk=$(find "$T/iso/new/pkgs" -name '*.rpm' | wc -l)
  rm -rf "$T/iso"
  isz=$(fsize "$T/new.iso")
  log "pmisocreate"
  measure "$B/pmisocreate" "$T/old.iso" "$T/new.iso" "$T/delta.iso"
  dsz=$(fsize "$T/delta.iso")
  W1=$W U1=$U S1=$S R1=$R
  log "pmisorestore"
  measure "$B/pmisorestore" "$T/old.iso" "$T/delta.iso" "$T/out.iso"
  cmp -s "$T/out.iso" "$T/new.iso" || { echo "pipeline_bench.sh: pmisorestore did not rebuild the new image" >&2; exit 1; }
  iso_rows+=("| image, $npk packages | $(mib "$isz") | pmisocreate | $(kib "$dsz") | $(pct "$dsz" "$isz") | $W1 | $U1 | $S1 | $(awk -v k="$R1" 'BEGIN { printf "%.1f", k / 1024 }') | $(rate "$isz" "$W1") |")
  iso_rows+=("| image, $npk packages | $(mib "$isz") | pmisorestore | - | - | $W | $U | $S | $(awk -v k="$R" 'BEGIN { printf "%.1f", k / 1024 }') | $(rate "$isz" "$W") |")
fi
load_end=$(cut -d' ' -f1 /proc/loadavg)

{
  rev=$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$src" diff --quiet HEAD -- lib diff tools 2>/dev/null || rev+=" with local changes in lib/, diff/ or tools/"
  echo "pakmorph pipeline benchmark, $(date -u +%Y-%m-%d), $(nproc) CPUs, $(uname -m), commit $rev"
  echo
  echo "| pair | compression | payload MiB | new rpm MiB | step | delta KiB | delta/new % | wall s | user s | sys s | peak RSS MiB | payload MiB/s |"
  echo "|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
  if [ ${#iso_rows[@]} -gt 0 ]; then
    echo
    echo "| images | new image MiB | step | delta KiB | delta/new % | wall s | user s | sys s | peak RSS MiB | image MiB/s |"
    echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${iso_rows[@]}"
  fi
  echo
  echo "The counted runs took $total s of wall time; load average $load_start at the start, $load_end at the end."
} > "$T/table"
cat "$T/table"
[ -z "$outfile" ] || cp "$T/table" "$outfile"
