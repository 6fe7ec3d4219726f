#!/usr/bin/env bash
# pmrepo make on a repository update: -j 1 against -j (all cores), against the
# ideal (the longest single pair, or the sum of all pairs divided by the
# cores, whichever is larger), the peak memory of the whole run (all its
# processes together), and the same run as a Slurm job array on a local
# single-node cluster. Run by hand:
#
#   bash bench/pmrepo_bench.sh [BUILD_DIR] [CORPUS] [REPO...]
#
# BUILD_DIR defaults to build/, CORPUS to /tmp/pakmorph-corpus (made by
# ../shared/tools/corpus/build-corpus.sh). Each compression label of the
# corpus is a repository of its own: the old snapshot holds the first
# version of every package, the new one the second. A generated repository
# of many pairs (mkrpm.sh, 1-8 MiB of data each, gzip and xz) shows how the
# pool fills the cores when there are more pairs than cores. At the end, an
# estimate for a whole distribution update from the measured cost per byte.
# REPO names the repositories to run (corpus labels, "generated"); all of
# them when none is given.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
corpus=${2:-/tmp/pakmorph-corpus}
shift $(( $# < 2 ? $# : 2 ))
only=" $* "
wanted() { [ "$only" = "  " ] || [[ "$only" == *" $1 "* ]]; }
bin=$build/bin
cores=$(nproc)
W=$(mktemp -d "${TMPDIR:-/tmp}/pmrepo-bench.XXXXXX")
cluster=
cleanup() {
  [ -n "$cluster" ] && slurm_cluster_stop "$cluster"
  rm -rf "$W"
}
trap cleanup EXIT

# measure OUTFILE CMD... : runs CMD, writes "wall_seconds peak_rss_kib
# exit_status" to OUTFILE; the peak is that of all processes of the run
# together, sampled every 20 ms: CMD and its descendants, and with
# STEPS_OF=SLURM_CONF the job steps of that cluster and theirs. A Slurm
# array's tasks are no descendants of pmrepo, nor of slurmd: slurmd starts
# each step's slurmstepd through a process that ends at once, so slurmstepd
# (and the task script under it) belongs to init. The steps of one cluster
# are told from those of another by the SLURM_CONF that slurmstepd inherits
# from slurmd. slurmstepd itself counts (it is the run's too); slurmd and
# slurmctld, there before and after, do not.
measure() {
  local out=$1; shift
  python3 - "$out" "$@" <<'PY'
import os, subprocess, sys, time
out, cmd = sys.argv[1], sys.argv[2:]
conf = os.environ.get("STEPS_OF", "")
page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
def is_step(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return b"SLURM_CONF=" + conf.encode() in f.read().split(b"\0")
    except OSError:
        return False
def rss_total(root):
    procs = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                st = f.read()
            ppid = int(st[st.rindex(")") + 2:].split()[1])
            name = st[st.index("(") + 1:st.rindex(")")]
            with open(f"/proc/{p}/statm") as f:
                rss = int(f.read().split()[1]) * page_kib
            procs[int(p)] = (ppid, name, rss)
        except (OSError, ValueError):
            pass
    tree = {root}
    if conf:
        tree |= {pid for pid, (_, name, _) in procs.items() if name == "slurmstepd" and is_step(pid)}
    changed = True
    while changed:
        changed = False
        for pid, (ppid, _, _) in procs.items():
            if ppid in tree and pid not in tree:
                tree.add(pid); changed = True
    return sum(rss for pid, (_, _, rss) in procs.items() if pid in tree)
start = time.monotonic()
p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
peak = 0
while p.poll() is None:
    peak = max(peak, rss_total(p.pid))
    time.sleep(0.02)
wall = time.monotonic() - start
with open(out, "w") as f:
    f.write(f"{wall:.2f} {peak} {p.returncode}\n")
PY
}

# ---- the repositories ----
repos=()
for dir in "$corpus"/*/; do
  label=$(basename "$dir")
  wanted "$label" || continue
  awk -F'\t' -v l="$label" '$1 == l && $5 == "step" && !seen[$2]++ { print $3 "\t" $4 }' \
    "$corpus/PAIRS.tsv" > "$W/$label.pairs"
  [ -s "$W/$label.pairs" ] || continue
  mkdir -p "$W/repo/$label/old" "$W/repo/$label/new"
  while IFS=$'\t' read -r o n; do
    ln -s "$corpus/$o" "$W/repo/$label/old/"
    ln -s "$corpus/$n" "$W/repo/$label/new/"
  done < "$W/$label.pairs"
  repos+=("$label")
done
fixtures=${PM_FIXTURES:-${TMPDIR:-/tmp}/pmfixtures}
if wanted generated; then
  mkdir -p "$W/repo/generated/old" "$W/repo/generated/new" "$fixtures"
  for i in $(seq 1 48); do
    kb=$(( 1024 << (i % 4) )) comp=w9.gzdio
    [ $((i % 2)) = 0 ] && comp=w6.xzdio
    echo "$i $kb $comp"
  done | xargs -P "$cores" -n 3 sh -c '
    for v in 1.0 1.1; do
      d=old; [ "$v" = 1.1 ] && d=new
      p=$(bash tests/fixtures/mkrpm.sh -o "$1" -n "gen$2" -v $v -k "$3" -c "$4")
      ln -sf "$p" "$0/repo/generated/$d/"
    done' "$W" "$fixtures"
  repos+=(generated)
fi

# ---- each pair alone: its time, its peak memory ----
printf '%-12s %6s %10s %10s %10s %10s\n' repo pairs "sum s" "longest s" "pair MiB" "new MB"
for r in "${repos[@]}"; do
  sum=0 longest=0 mem=0 bytes=0 n=0 failed=0
  for o in "$W/repo/$r/old"/*.rpm; do
    name=$(rpm -qp --qf '%{NAME}' "$o" 2>/dev/null)
    nw=$(ls "$W/repo/$r/new"/"$name"-[0-9]*.rpm | head -1)
    measure "$W/m" "$bin/pmcreate" "$o" "$nw" "$W/pair.pmr"
    read -r t m st < "$W/m"
    [ "$st" = 0 ] || failed=$((failed + 1))
    sum=$(echo "$sum + $t" | bc) n=$((n + 1))
    longest=$(echo "if ($t > $longest) $t else $longest" | bc)
    mem=$(( m > mem ? m : mem ))
    bytes=$(( bytes + $(stat -L -c %s "$nw") ))
  done
  if [ "$failed" -gt 0 ]; then
    printf '%-12s %6d pairs, %d of them failed in pmcreate: left out\n' "$r" "$n" "$failed"
    continue
  fi
  echo "$r $n $sum $longest $mem $bytes" >> "$W/pairs.txt"
  printf '%-12s %6d %10.2f %10.2f %10.1f %10.1f\n' "$r" "$n" "$sum" "$longest" \
    "$(echo "$mem / 1024" | bc -l)" "$(echo "$bytes / 1000000" | bc -l)"
done

# ---- pmrepo make, -j 1 and -j cores, then on Slurm ----
source tests/fixtures/slurm_cluster.sh
have_slurm=
if command -v sbatch >/dev/null && [ -x /usr/sbin/slurmctld ]; then
  cluster=$W/cluster
  slurm_cluster_start "$cluster" "$cores" && have_slurm=1 || cluster=
fi
echo
printf '%-12s %9s %9s %8s %9s %7s %9s %9s %12s\n' repo "-j1 s" "-j$cores s" speedup "ideal s" "x ideal" \
  "-j1 MiB" "-j$cores MiB" "slurm s/peak"
while read -r r n sum longest mem bytes; do
  measure "$W/m1" "$bin/pmrepo" make -j 1 "$W/repo/$r/old" "$W/repo/$r/new" "$W/out1-$r"
  measure "$W/mN" "$bin/pmrepo" make -j "$cores" "$W/repo/$r/old" "$W/repo/$r/new" "$W/outN-$r"
  read -r t1 m1 _ < "$W/m1"
  read -r tN mN _ < "$W/mN"
  ts=-
  if [ -n "$have_slurm" ]; then
    STEPS_OF=$cluster/slurm.conf measure "$W/ms" \
      "$bin/pmrepo" make --slurm "$W/repo/$r/old" "$W/repo/$r/new" "$W/outS-$r"
    read -r ts mS _ < "$W/ms"
    ts="$ts/$((mS / 1024))M"
    cmp -s "$W/outN-$r/index.json" "$W/outS-$r/index.json" || echo "$r: Slurm index differs!" >&2
  fi
  ideal=$(echo "a = $sum / $cores; if (a > $longest) a else $longest" | bc -l)
  printf '%-12s %9.2f %9.2f %8.2f %9.2f %7.2f %9.1f %9.1f %12s\n' "$r" "$t1" "$tN" \
    "$(echo "$t1 / $tN" | bc -l)" "$ideal" "$(echo "$tN / $ideal" | bc -l)" \
    "$(echo "$m1 / 1024" | bc -l)" "$(echo "$mN / 1024" | bc -l)" "$ts"
done < "$W/pairs.txt"

# ---- a whole distribution, from the corpus's cost per byte ----
read -r csum cbytes < <(awk '$1 != "generated" { s += $3; b += $6 } END { print s, b }' "$W/pairs.txt")
echo
awk -v s="$csum" -v b="$cbytes" -v c="$cores" 'BEGIN {
  per_gb = s / b * 1e9
  printf "cost on the corpus: %.1f s of one core per GB of new packages\n", per_gb
  printf "30,000 packages, 60 GB: %.0f core-hours; one machine of %d cores: %.1f h\n",
         per_gb * 60 / 3600, c, per_gb * 60 / c / 3600
  for (n = 4; n <= 64; n *= 4)
    printf "  %2d machines of %d cores: %.1f min (plus the largest single pair)\n",
           n, c, per_gb * 60 / c / n / 60
}'
