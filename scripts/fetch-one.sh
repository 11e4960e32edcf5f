#!/bin/bash
# For GNU parallel: fetches the data set MAGIC into the folder of that name
# under the current one, with the run's report (report.jsonl) and its status
# (status) there. Exits 3 when the run did, so that parallel's --retries runs
# again, and so continues, only those; 0 for any other status.
#   fetch-one.sh MAGIC
magic=$1
mkdir -p "$magic" && cd "$magic" || exit 0
echo unfinished >status
export PLUMFETCH_REPORT=$PWD/report.jsonl
if plumfetch "$magic" -q </dev/null; then status=0; else status=$?; fi
echo "$status" >status
[ "$status" -eq 3 ] && exit 3
exit 0
