# Helpers shared by the benchmark scripts (sourced). They use $T (a scratch
# directory) and $B (the built programs).

# measure CMD...: runs CMD under /usr/bin/time -v; sets W (wall s), U (user
# s) and R (peak RSS KiB). Stops the script when CMD fails.
measure() {
  /usr/bin/time -v -o "$T/time" "$@" >/dev/null 2>"$T/err" || { cat "$T/err" "$T/time" >&2; exit 1; }
  W=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0
        for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.1f", s }' "$T/time")
  U=$(awk -F': ' '/User time/ { printf "%.1f", $2 }' "$T/time")
  R=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$T/time")
}

# check_rebuild OLD DELTA NEW WHAT: applies DELTA to OLD with pmrestore -r and
# stops the script unless that gives NEW.
check_rebuild() {
  "$B/pmrestore" -r "$1" "$2" "$T/rebuilt.rpm" >/dev/null
  cmp -s "$T/rebuilt.rpm" "$3" || { echo "$(basename "$0"): $4: rebuilt package differs" >&2; exit 1; }
  rm -f "$T/rebuilt.rpm"
}

# corpus_setup ARGS...: the command line of the corpus benchmarks,
# [-c "xz-6 gzip-9"] [-k "step span"] BUILD-DIR [CORPUS-DIR]; sets comps,
# kinds, B (the built programs) and CORPUS.
corpus_setup() {
  comps="xz-6 gzip-9"
  kinds="step span"
  local o OPTIND=1
  while getopts c:k: o; do
    case $o in
      c) comps=$OPTARG ;;
      k) kinds=$OPTARG ;;
      *) exit 2 ;;
    esac
  done
  shift $((OPTIND - 1))
  B=$(cd "${1:?build directory}" && pwd)/bin
  CORPUS=${2:-/tmp/pakmorph-corpus}
}

# The .deb a corpus package was made from, and a pair's label.
deb_of() { awk -F'\t' -v r="$1" '$9 == r { print $12; exit }' "$CORPUS/MANIFEST.tsv"; }
pair_label() {  # NAME OLD NEW
  echo "$1 $(basename "$2" | sed "s/^$1-//; s/\.[^.]*\.rpm$//") → $(basename "$3" | sed "s/^$1-//; s/\.[^.]*\.rpm$//")"
}
