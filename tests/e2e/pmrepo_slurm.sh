# pmrepo make --slurm on a single-node Slurm cluster of the test's own
# (tests/fixtures/slurm_cluster.sh: private key, configuration and state under
# the test's directory, listening on 127.0.0.1 only): the index and every
# delta are the same as those of a local run, waiting for the array or
# collecting later. Skipped (status 77) when Slurm is not installed.
export PATH=$PATH:/usr/sbin
for prog in munged slurmctld slurmd sbatch squeue sinfo; do
  command -v "$prog" >/dev/null 2>&1 || { echo "skipped: $prog not installed"; exit 77; }
done
source "$(dirname "$0")/lib.sh"
repo=$PM_BIN/pmrepo
source "$PM_SRC/tests/fixtures/slurm_cluster.sh"
S=$T/cluster
trap 'slurm_cluster_stop "$S"; rm -rf "$T" 2>/dev/null || { sleep 1; rm -rf "$T"; }' EXIT
slurm_cluster_start "$S" "$(( $(nproc) < 4 ? $(nproc) : 4 ))" || fail "the Slurm cluster did not come up"

bash "$PM_SRC/tests/fixtures/mksnapshots.sh" "$T/snap" "$T/root" "$PM_FIXTURES"
old=$T/snap/old new=$T/snap/new

# same_result DIR : DIR's index and deltas are those of the local run.
same_result() {
  cmp "$T/local/index.json" "$1/index.json" || fail "$1: index differs from the local run's"
  local f n=0
  for f in "$T/local"/*.pmr; do
    cmp "$f" "$1/$(basename "$f")" || fail "$1: $(basename "$f") differs from the local run's"
    n=$((n + 1))
  done
  [ "$(ls "$1"/*.pmr | wc -l)" = "$n" ] || fail "$1: other deltas than the local run's: $(ls "$1")"
  [ "$n" -gt 0 ] || fail "no deltas at all"
}

"$repo" make -j 2 "$old" "$new" "$T/local" >/dev/null 2>&1 || true
[ -s "$T/local/index.json" ] || fail "local run wrote no index"

# One task per pair, waiting for the array. The damaged package fails its
# pair there as it does locally.
st=0
"$repo" make --slurm "$old" "$new" "$T/array" >"$T/array.out" 2>"$T/array.err" || st=$?
[ "$st" = 1 ] || fail "make --slurm exited $st, wanted 1 ($(cat "$T/array.err"))"
grep -q "pbad-1.0-1.noarch -> pbad-1.1-1.noarch: " "$T/array.err" || fail "damaged pair not reported: $(cat "$T/array.err")"
same_result "$T/array"
grep -q "made by this run  *5$" "$T/array.out" || fail "array summary: $(cat "$T/array.out")"

# Two tasks with two processors each, sbatch options passed through; not
# waited for, collected once the array has left the queue.
"$repo" make --slurm --tasks 2 --sbatch=--cpus-per-task=2 --sbatch=--job-name=pmrepo-nw --no-wait \
  "$old" "$new" "$T/nowait" >"$T/nowait.out" 2>&1 || fail "make --no-wait: $(cat "$T/nowait.out")"
id=$(sed -n 's/^submitted job array \([0-9]*\) with 2 tasks; .*/\1/p' "$T/nowait.out")
[ -n "$id" ] || fail "no job id in: $(cat "$T/nowait.out")"
[ ! -e "$T/nowait/index.json" ] || fail "--no-wait wrote an index before the array ended"
for _ in $(seq 1 1500); do
  [ -z "$(squeue -h -j "$id" 2>/dev/null)" ] && break
  sleep 0.2
done
[ -z "$(squeue -h -j "$id" 2>/dev/null)" ] || fail "job array $id did not end"
"$repo" collect "$T/nowait" >/dev/null 2>&1 || true
same_result "$T/nowait"
[ "$(ls "$T/nowait/.pmrepo/slurm/" | grep -c "^${id}_[01].log$")" = 2 ] || fail "not two tasks: $(ls "$T/nowait/.pmrepo/slurm/")"

# A re-run on the cluster submits nothing.
"$repo" make --slurm "$old" "$new" "$T/array" >"$T/again.out" 2>/dev/null || true
grep -q "made by this run  *0$" "$T/again.out" || fail "re-run on the cluster: $(cat "$T/again.out")"
same_result "$T/array"
echo ok
