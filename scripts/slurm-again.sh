#!/bin/bash
# Submits again, from the folder the first submission was made from, the
# data sets of LIST whose task did not end with 0, 1, 2 or 4: those that
# ended with 3 and those a time limit, a signal or a lost node ended.
# They go to LIST.again, one magic a line; the other options go to sbatch.
#   slurm-again.sh LIST [SBATCH-OPTION...]
list=$1
shift
while read -r magic; do
    case $(cat "$magic/status" 2>/dev/null) in
    0 | 1 | 2 | 4) ;;
    *) echo "$magic" ;;
    esac
done <"$list" >"$list.again"
n=$(wc -l <"$list.again")
[ "$n" -gt 0 ] || { echo "nothing to submit again"; exit 0; }
exec sbatch --array=0-$((n - 1))%20 "$@" "$(dirname "$0")/slurm-array.sh" "$list.again"
