#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, from Debian's packages, running a simulated flight as an array
# job of 3 shards plus the dependent merge job, then checking the merged output equals a single run's.
# Needs root (the daemons run as root, without systemd); the controller, the node daemon and munge are
# started here and stopped at the end, and nothing is left behind but the packages.
#   scripts/cluster_demo.sh [GROUPS]    (default 6 capture groups)
set -euo pipefail
cd "$(dirname "$0")/.."
groups=${1:-6}
rzcal=$PWD/${RZCAL_BUILD_DIR:-build}/rzcal

if [ "$(id -u)" -ne 0 ]; then
  echo "cluster_demo: needs root (it starts munged, slurmctld and slurmd)" >&2
  exit 1
fi
source scripts/packages.sh
install_missing cluster_demo slurm-wlm munge > /dev/null
[ -x "$rzcal" ] || scripts/setup.sh rzcal rzcal_messages

work=$(mktemp -d /tmp/rzcal-cluster.XXXXXX)
chmod 755 "$work"
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
  done
  rm -rf "$work"
}
trap stop EXIT

# munge: a key of our own and a socket in the work folder.
mkdir -p "$work/munge"
chmod 755 "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
munged --key-file="$work/munge/munge.key" --socket="$work/munge/munge.socket" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" --seed-file="$work/munge/munged.seed"
pids+=("$(cat "$work/munge/munged.pid")")

# slurm.conf: this machine as controller and the one node, with its real core count; no cgroups, no
# accounting, as a container without systemd allows.
node=$(hostname -s)
cpus=$(nproc)
mkdir -p "$work/slurm/state" "$work/slurm/spool"
export SLURM_CONF=$work/slurm/slurm.conf
cat > "$SLURM_CONF" <<CONF
ClusterName=rzcal-demo
SlurmctldHost=$node
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/munge.socket
CredType=cred/munge
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
DependencyParameters=kill_invalid_depend
MinJobAge=600
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/slurmctld.log
SlurmdLogFile=$work/slurm/slurmd.log
NodeName=$node CPUs=$cpus State=UNKNOWN
PartitionName=demo Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -f "$SLURM_CONF"
for _ in $(seq 50); do [ -s "$work/slurm/slurmctld.pid" ] && break; sleep 0.1; done
pids+=("$(cat "$work/slurm/slurmctld.pid")")
slurmd -f "$SLURM_CONF"
for _ in $(seq 50); do [ -s "$work/slurm/slurmd.pid" ] && break; sleep 0.1; done
pids+=("$(cat "$work/slurm/slurmd.pid")")
for _ in $(seq 100); do
  sinfo -h -o %t 2> /dev/null | grep -q idle && break
  sleep 0.2
done
sinfo -h -o "cluster_demo: node %N, %c cores, %t"

# The flight, as 3 shards and the merge, one core a task; and as one run, for the comparison.
"$rzcal" simulate "$work/flight" --groups "$groups" --seed 7 --greyboard --panels ground,airborne > /dev/null
options=(--reflectance --sif)
started=$(date +%s)
cd "$work"
array=$(RZCAL=$rzcal sbatch --parsable --array=1-3 --cpus-per-task=1 \
  "$OLDPWD/scripts/slurm/rzcal-flight.sbatch" "$work/flight/session.json" "$work/sharded" "${options[@]}")
merge=$(RZCAL=$rzcal sbatch --parsable --dependency="afterok:$array" \
  "$OLDPWD/scripts/slurm/rzcal-merge.sbatch" "$work/sharded")
cd "$OLDPWD"
echo "cluster_demo: array job $array (3 shards), merge job $merge after it"
# A merge whose shards failed is cancelled by the controller (kill_invalid_depend) rather than left waiting.
for _ in $(seq 3600); do
  [ -z "$(squeue -h -j "$array,$merge" 2> /dev/null)" ] && break
  sleep 1
done
ended=$(date +%s)
status=0
for job in "${array}_1" "${array}_2" "${array}_3" "$merge"; do
  state=$(scontrol show job "$job" 2> /dev/null | grep -o 'JobState=[A-Z_]*' | head -1)
  echo "cluster_demo: job $job ${state:-JobState=unknown}"
  [ "$state" = "JobState=COMPLETED" ] || status=1
done
echo "cluster_demo: shards and merge took $((ended - started)) s"
if [ $status -ne 0 ]; then
  cat "$work"/rzcal-*.out >&2 || true
  echo "cluster_demo: a job did not complete" >&2
  exit 1
fi

start_single=$(date +%s)
"$rzcal" run --session "$work/flight/session.json" --output "$work/single" "${options[@]}" > /dev/null 2>&1
echo "cluster_demo: the single run took $(($(date +%s) - start_single)) s"

# The merged output against the single run: every file byte for byte, the logs without their time stamps.
# The run's records (the output folder's manifest and run record, and the page made from them) say how and
# when the run was made, in shards or whole, and how long it took: present in both, not compared.
records=(! -name run.log ! -name .rzcal-output.json ! -name .rzcal-run.json ! -name report.html)
if ! diff <(cd "$work/single" && find . ! -name run.log | sort) <(cd "$work/sharded" && find . ! -name run.log | sort); then
  echo "cluster_demo: the sharded run left other files than the single run" >&2
  exit 1
fi
differ=0
while IFS= read -r file; do
  if [[ $file == *error.log ]]; then
    cmp -s <(sed 's/^\[[^]]*\]//' "$work/single/$file") <(sed 's/^\[[^]]*\]//' "$work/sharded/$file") || differ=1
  else
    cmp -s "$work/single/$file" "$work/sharded/$file" || { echo "differs: $file" >&2; differ=1; }
  fi
done < <(cd "$work/single" && find . -type f "${records[@]}" | sort)
if [ $differ -ne 0 ]; then
  echo "cluster_demo: the merged output differs from the single run's" >&2
  exit 1
fi
echo "cluster_demo: the merged output of 3 shards equals the single run's ($(cd "$work/single" && find . -type f "${records[@]}" | wc -l) files)"
