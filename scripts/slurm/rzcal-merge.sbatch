#!/usr/bin/env bash
# The side files of a flight processed as shards (rzcal-flight.sbatch): gps.txt, registration.csv,
# error.log and run.log of the whole flight. Submit it after the array job:
#   sbatch --dependency=afterok:JOBID scripts/slurm/rzcal-merge.sbatch OUT
#SBATCH --job-name=rzcal-merge
#SBATCH --output=rzcal-merge-%j.out
#SBATCH --cpus-per-task=1
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: sbatch --dependency=afterok:JOBID rzcal-merge.sbatch OUT" >&2
  exit 2
fi
exec "${RZCAL:-rzcal}" merge "$1"
