# pmrepo make --slurm on a single-node Slurm cluster of the test's own
# (munged, slurmctld and slurmd with a private key, configuration and state
# under the test's directory, listening on 127.0.0.1 only: the controller's
# and the node's addresses are given as 127.0.0.1 and the daemons bind to
# them instead of to every address): the index and
# every delta are the same as those of a local run, waiting for the array or
# collecting later. Skipped (status 77) when Slurm is not installed.
for prog in munged slurmctld slurmd sbatch squeue sinfo; do
  command -v "$prog" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin command -v "$prog" >/dev/null 2>&1 ||
    { echo "skipped: $prog not installed"; exit 77; }
done
export PATH=$PATH:/usr/sbin
source "$(dirname "$0")/lib.sh"
repo=$PM_BIN/pmrepo

S=$T/cluster
mkdir -p "$S"/{munge,run,state,spool,log}
chmod 700 "$S/munge"
stop_cluster() {
  local f
  for f in "$S/slurmd.pid" "$S/slurmctld.pid" "$S/run/munged.pid"; do
    [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  sleep 0.5
  rm -rf "$T" 2>/dev/null || { sleep 1; rm -rf "$T"; }
}
trap stop_cluster EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ctld_port=$(free_port) slurmd_port=$(free_port)
cpus=$(( $(nproc) < 4 ? $(nproc) : 4 ))

head -c 1024 /dev/urandom > "$S/munge/key"
chmod 400 "$S/munge/key"
munged -f --socket="$S/run/munge.socket" --key-file="$S/munge/key" --pid-file="$S/run/munged.pid" \
  --seed-file="$S/munge/seed" --log-file="$S/log/munged.log" || fail "munged did not start"

cat > "$S/slurm.conf" <<EOF
ClusterName=pmrepotest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
AuthInfo=socket=$S/run/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$S/state
SlurmdSpoolDir=$S/spool
SlurmctldPidFile=$S/slurmctld.pid
SlurmdPidFile=$S/slurmd.pid
SlurmctldLogFile=$S/log/slurmctld.log
SlurmdLogFile=$S/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
NodeName=pmnode NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=pmtest Nodes=pmnode Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$S/slurm.conf
slurmctld -f "$SLURM_CONF" -i || fail "slurmctld did not start: $(tail -3 "$S/log/slurmctld.log")"
slurmd -f "$SLURM_CONF" -N pmnode || fail "slurmd did not start: $(tail -3 "$S/log/slurmd.log")"
node_state() { timeout 10 sinfo -h -o %T 2>/dev/null || true; }
for _ in $(seq 1 150); do
  [ "$(node_state)" = idle ] && break
  kill -0 "$(cat "$S/slurmctld.pid" 2>/dev/null)" 2>/dev/null || break
  sleep 0.2
done
[ "$(node_state)" = idle ] ||
  fail "the node did not come up: $(sinfo 2>&1; tail -5 "$S/log/slurmctld.log" "$S/log/slurmd.log")"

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
