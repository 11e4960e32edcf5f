#!/bin/bash
#SBATCH --job-name=plumfetch
#SBATCH --output=slurm-%A_%a.out
# A Slurm job array, one data set a task: task I fetches the magic on line
# I+1 of LIST into the folder of that name under the folder sbatch was run
# from, with the run's report (report.jsonl) and its status (status) there.
#   sbatch --array=0-$(($(wc -l <LIST) - 1))%20 slurm-array.sh LIST
# The status file says "unfinished" until the run has ended: a task its time
# limit ended keeps that, and its part files.
list=$1
magic=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" "$list")
[ -n "$magic" ] || { echo "no line $((SLURM_ARRAY_TASK_ID + 1)) in $list" >&2; exit 1; }
mkdir -p "$magic" && cd "$magic" || exit 2
echo unfinished >status
export PLUMFETCH_REPORT=$PWD/report.jsonl
if plumfetch "$magic" -q </dev/null; then status=0; else status=$?; fi
echo "$status" >status
exit "$status"
