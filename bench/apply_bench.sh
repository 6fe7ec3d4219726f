#!/usr/bin/env bash
# pmrestore's apply time against the floor: the system's compressor alone
# recompressing the new payload with the package's settings (from the
# uncompressed archive, output thrown away), on the step pairs of the
# corpus, for version 3 and version 4 deltas, standard and -r, all applied
# with -r (the standard deltas rebuild their source from the old package's
# payload instead of installed files). The runs of one pair go in turns
# (floor, pmrestore, BASE's pmrestore, floor, ...), so that a change of the
# machine's load meets all of them alike; medians of wall time and of
# user+system time are printed, with the ratio to the floor's.
#
# usage: bash bench/apply_bench.sh BIN [BASE_BIN] [CORPUS]
#   BIN       built programs (pmcreate, pmrestore); its pmcreate makes the deltas
#   BASE_BIN  another build's pmrestore to compare with (columns left out
#             when not given)
#   CORPUS    a package corpus with PAIRS.tsv (default /tmp/pakmorph-corpus)
# Environment: RUNS (default 5), LABELS (default "xz-6 gzip-9 zstd-19
# zstd-19T4 xz-6T4"), NAMES (default "curl openssl tzdata"; add postgresql-15
# for the large pair), DELTAS (default "v3 v3r v4 v4r").
# Prints a Markdown table on standard output and `uptime` before and after
# on standard error; needs rpm2cpio, xz, gzip, zstd and python3.
set -euo pipefail
bin=$(cd "$1" && pwd)
base=${2:+$(cd "$2" && pwd)}
corpus=${3:-/tmp/pakmorph-corpus}
runs=${RUNS:-5}
labels=${LABELS:-xz-6 gzip-9 zstd-19 zstd-19T4 xz-6T4}
names=${NAMES:-curl openssl tzdata}
deltas=${DELTAS:-v3 v3r v4 v4r}
work=$(mktemp -d "${TMPDIR:-/tmp}/pmapply.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The floor of a corpus label: its compressor at the package's settings.
floor_cmd() {
  case $1 in
    xz-6) echo "xz -6 -T1 -c" ;;
    xz-6T4) echo "xz -6 -T4 -c" ;;
    gzip-9) echo "gzip -9 -n -c" ;;
    zstd-19) echo "zstd -q -19 -T1 -c" ;;
    zstd-19T4) echo "zstd -q -19 -T4 -c" ;;
    *) return 1 ;;
  esac
}

# interleaved N NAME CMD [NAME CMD]...: runs the commands in turns N times
# (sh -c, standard output discarded) and prints, per command, "NAME WALL_MS
# CPU_MS", medians of wall time and of user+system time.
interleaved() {
  python3 - "$@" <<'EOF'
import os, statistics, subprocess, sys, time
n = int(sys.argv[1])
cmds = list(zip(sys.argv[2::2], sys.argv[3::2]))
got = {name: [] for name, _ in cmds}
for _ in range(n):
    for name, cmd in cmds:
        t0 = time.perf_counter()
        p = subprocess.Popen(["sh", "-c", cmd], stdout=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        if status != 0:
            sys.exit(f"{name}: exit status {status}: {cmd}")
        got[name].append((wall, ru.ru_utime + ru.ru_stime))
for name, _ in cmds:
    w = statistics.median(x[0] for x in got[name])
    c = statistics.median(x[1] for x in got[name])
    print(f"{name} {w * 1e3:.1f} {c * 1e3:.1f}")
EOF
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "uptime at start: $(uptime)" >&2
if [ -n "$base" ]; then
  echo "| pair | delta | payload | floor ms (cpu) | pmrestore ms (cpu) | × floor (cpu) | base ms (cpu) | base × floor (cpu) |"
  echo "|---|---|---|---|---|---|---|---|"
else
  echo "| pair | delta | payload | floor ms (cpu) | pmrestore ms (cpu) | × floor (cpu) |"
  echo "|---|---|---|---|---|---|"
fi
for label in $labels; do
  floor=$(floor_cmd "$label") || { echo "no floor for $label" >&2; continue; }
  for name in $names; do
    awk -F'\t' -v l="$label" -v n="$name" '$1 == l && $2 == n && $5 == "step" { print $3 "\t" $4 }' \
      "$corpus/PAIRS.tsv" > "$work/pairs"
    [ -s "$work/pairs" ] || { echo "no $label $name pair" >&2; continue; }
    while IFS=$'\t' read -r oldrel newrel; do
      old=$corpus/$oldrel new=$corpus/$newrel
      version() { basename "$1" | sed "s/^$name-//; s/\.[^.]*\.rpm$//"; }
      pair="$label $name $(version "$oldrel") → $(version "$newrel")"
      rpm2cpio "$new" > "$work/payload.cpio"
      mib=$(awk -v s="$(stat -c %s "$work/payload.cpio")" 'BEGIN { printf "%.1f MiB", s / 1048576 }')
      for d in $deltas; do
        case $d in
          v3) opts=() ;;
          v3r) opts=(-r) ;;
          v4) opts=(-V 4) ;;
          v4r) opts=(-V 4 -r) ;;
          *) echo "unknown delta kind $d" >&2; exit 2 ;;
        esac
        echo "$pair $d" >&2
        "$bin/pmcreate" "${opts[@]}" "$old" "$new" "$work/d.pm" >/dev/null
        for b in "$bin" ${base:+"$base"}; do
          "$b/pmrestore" -r "$old" "$work/d.pm" "$work/out.rpm" && cmp -s "$new" "$work/out.rpm" ||
            { echo "$pair $d: not rebuilt by $b" >&2; exit 1; }
        done
        set -- floor "$floor < '$work/payload.cpio'" \
          new "'$bin/pmrestore' -r '$old' '$work/d.pm' '$work/out.rpm'"
        [ -n "$base" ] && set -- "$@" base "'$base/pmrestore' -r '$old' '$work/d.pm' '$work/base.rpm'"
        declare -A w=() c=()
        while read -r k wall cpu; do w[$k]=$wall c[$k]=$cpu; done < <(interleaved "$runs" "$@")
        row="| $pair | $d | $mib | ${w[floor]} (${c[floor]}) | ${w[new]} (${c[new]}) | $(ratio "${w[new]}" "${w[floor]}") ($(ratio "${c[new]}" "${c[floor]}")) |"
        [ -n "$base" ] && row+=" ${w[base]} (${c[base]}) | $(ratio "${w[base]}" "${w[floor]}") ($(ratio "${c[base]}" "${c[floor]}")) |"
        echo "$row"
      done
    done < "$work/pairs"
  done
done
echo "uptime at end: $(uptime)" >&2
