#!/usr/bin/env bash
# One flight as a Slurm array job: task K of N processes shard K/N of the flight's capture groups.
#   sbatch --array=1-N [--cpus-per-task=C] scripts/slurm/rzcal-flight.sbatch SESSION OUT [rzcal run options]
# Then, once every task has ended well, the side files of the whole flight:
#   sbatch --dependency=afterok:JOBID scripts/slurm/rzcal-merge.sbatch OUT
# RZCAL names the executable (default: rzcal on PATH). Each task uses the cores it was given
# (--cpus-per-task) for capture groups side by side; the products are the same for any number.
#SBATCH --job-name=rzcal-flight
#SBATCH --output=rzcal-flight-%A_%a.out
#SBATCH --cpus-per-task=2
set -euo pipefail
if [ $# -lt 2 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "usage: sbatch --array=1-N rzcal-flight.sbatch SESSION OUT [rzcal run options]" >&2
  exit 2
fi
session=$1 output=$2
shift 2
# Task ids need not start at 1 (--array=0-2 works too): the shard is the task's place in the array.
shard=$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN + 1))
shards=$((SLURM_ARRAY_TASK_MAX - SLURM_ARRAY_TASK_MIN + 1))
exec "${RZCAL:-rzcal}" run --session "$session" --output "$output" --shard "$shard/$shards" \
  --threads "${SLURM_CPUS_PER_TASK:-1}" "$@"
