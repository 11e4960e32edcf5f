#!/usr/bin/env bash
# The scripts of the README's "Many data sets, many machines", and its
# example lines run as written, under a one-node Slurm started on this
# machine: munged with a key of the test's own, slurmctld and slurmd on
# free ports with a configuration written here, all in the temporary
# folder. A local nginx serves 8 small data sets
# and one slow one (held to 100 KiB/s, but not its ranges). The array script
# fetches the 8 whole; the slow one, given a time limit of one minute, is
# ended by Slurm (SIGTERM, SIGKILL after KillWait) and keeps its part file;
# the submit-again script then submits it alone, and it resumes, asking
# nginx only for the rest. A list of hostile lines beside two magics
# (the last without its line feed) goes through both Slurm scripts and the
# README's GNU parallel line: the lines are reported by number, nothing is
# made outside the submit folder, and the two magics are fetched. Last, the
# README's GNU parallel line runs locally over the small data sets and one
# the archive does not have.
#
# Usage: cluster_test.sh TOOL SRCDIR
#   TOOL   the test build of the tool (it reads PLUMFETCH_ARCHIVE)
#   SRCDIR the source tree (README.md, scripts/)
# Exits 77 (skipped) when not root or nginx, Slurm, munge or GNU parallel
# is missing, 1 when a case failed. Every daemon it starts is stopped at
# the end by its pid. Set PLUMFETCH_E2E_KEEP=1 to keep the temporary folder.
. "$(dirname "$(readlink -f "$0")")/nginx_common.sh" plumfetch-cluster "$@"

[ "$(id -u)" = 0 ] || { echo "skipped: slurmd runs as root only"; exit 77; }
PATH=$PATH:/usr/sbin:/sbin
for cmd in munged slurmctld slurmd sbatch squeue scontrol sinfo scancel parallel; do
    command -v "$cmd" >/dev/null || { echo "skipped: no $cmd installed"; exit 77; }
done

SCRIPTS=$SRC/scripts
munged_pid='' ctld_pid='' slurmd_pid=''
stop_cluster() {
    if [ -n "$ctld_pid" ] && [ -n "$slurmd_pid" ]; then
        # Jobs still running (after a failure) go before their daemons.
        scancel --full --quiet --user=root 2>/dev/null
        local deadline=$((SECONDS + 30))
        while [ -n "$(squeue -h 2>/dev/null)" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
    fi
    local pid
    for pid in "$slurmd_pid" "$ctld_pid"; do
        [ -n "$pid" ] || continue
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    slurmd_pid='' ctld_pid=''
    if [ -n "$munged_pid" ]; then
        # munged runs detached: not a child, so polled until it is gone.
        kill -TERM "$munged_pid" 2>/dev/null
        local deadline=$((SECONDS + 10))
        while kill -0 "$munged_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
        munged_pid=''
    fi
}
trap 'stop_cluster; cleanup' EXIT

fail_setup() { # WHAT FILES...
    echo "not ok - $1"
    shift
    local f
    for f in "$@"; do [ -f "$f" ] && tail -n 15 "$f" | sed "s|^|#   ${f##*/}: |"; done
    echo "0 passed, 1 failed"
    exit 1
}
free_port() { # sets FREE to a loopback port nothing accepts on
    local try
    for try in $(seq 1 20); do
        FREE=$((20000 + (RANDOM * 17 + $$ + try * 89) % 40000))
        port_busy "$FREE" || return 0
    done
    return 1
}
# Waits until COMMAND succeeds, at most SECONDS: the bound is only for an
# event that never comes.
await() { # SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}

# ---------------------------------------------------------------- the archive

[ -x "$TOOL" ] || fail_setup "tool $TOOL is built"
fast=(Fast01 Fast02 Fast03 Fast04 Fast05 Fast06 Fast07 Fast08)
for m in "${fast[@]}"; do
    "$SRC/scripts/make-dataset" "$ARCHIVE" "$m" 3k 20k 200k 1m >/dev/null ||
        fail_setup "generate data set $m"
done
# 20 MiB at 100 KiB/s: over three minutes whole, far beyond a one-minute
# limit; its date old enough to vouch for a part file (README "Resuming").
mkdir -p "$ARCHIVE/SlowDs"
echo big.fits >"$ARCHIVE/SlowDs/index.txt"
head -c 20971520 /dev/urandom >"$ARCHIVE/SlowDs/big.fits"
touch -d '2 hours ago' "$ARCHIVE/SlowDs/big.fits"

write_conf() { # PORT
    {
        nginx_conf_head 256
        cat <<EOF
http {
    log_format ranges "\$request_uri \$status \$body_bytes_sent range=\$http_range";
    access_log $TMP/access.log ranges;
$(temp_path_lines)
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$1;
        root $ARCHIVE;
        location /SlowDs/ {
            limit_rate 100k;
            if (\$http_range) { set \$limit_rate 0; }
        }
    }
}
EOF
    } >"$TMP/nginx.conf"
}
start_nginx || fail_setup "nginx starts on a loopback port" "$TMP/nginx.stderr" "$TMP/error.log"
export PLUMFETCH_ARCHIVE=http://127.0.0.1:$PORT
# The README's lines call the scripts and plumfetch by name, as installed;
# sbatch hands this PATH on.
mkdir -p "$TMP/bin"
ln -s "$TOOL" "$TMP/bin/plumfetch"
export PATH=$SCRIPTS:$TMP/bin:$PATH

# ---------------------------------------------------------------- one-node Slurm

C=$TMP/slurm
mkdir -p "$C/state" "$C/spool"
dd if=/dev/urandom of="$C/munge.key" bs=1024 count=1 2>/dev/null
chmod 600 "$C/munge.key"
munged --force --socket="$C/munge.sock" --key-file="$C/munge.key" --pid-file="$C/munged.pid" \
    --log-file="$C/munged.log" --seed-file="$C/munged.seed" </dev/null >"$C/munged.out" 2>&1 ||
    fail_setup "munged starts" "$C/munged.out" "$C/munged.log"
await 30 test -S "$C/munge.sock" -a -s "$C/munged.pid" || fail_setup "munged makes its socket" "$C/munged.log"
munged_pid=$(cat "$C/munged.pid")

free_port || fail_setup "a free port for slurmctld"
ctld_port=$FREE
free_port && [ "$FREE" != "$ctld_port" ] || fail_setup "a free port for slurmd"
slurmd_port=$FREE
node=$(hostname -s)
export SLURM_CONF=$C/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=plumfetch
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$C/munge.sock
StateSaveLocation=$C/state
SlurmdSpoolDir=$C/spool
SlurmctldPidFile=$C/slurmctld.pid
SlurmdPidFile=$C/slurmd.pid
SlurmctldLogFile=$C/slurmctld.log
SlurmdLogFile=$C/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
KillWait=5
MinJobAge=600
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
NodeName=$node NodeAddr=127.0.0.1 CPUs=2 RealMemory=100 State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -f "$SLURM_CONF" </dev/null >"$C/slurmctld.out" 2>&1 &
ctld_pid=$!
slurmd -D -f "$SLURM_CONF" </dev/null >"$C/slurmd.out" 2>&1 &
slurmd_pid=$!
node_idle() { [ "$(sinfo -h -n "$node" -o %t 2>/dev/null)" = idle ]; }
await 90 node_idle || fail_setup "the Slurm node $node comes up idle" \
    "$C/slurmctld.out" "$C/slurmctld.log" "$C/slurmd.out" "$C/slurmd.log"
echo "# nginx on 127.0.0.1:$PORT; $(slurmctld -V) node $node, slurmctld on $ctld_port, slurmd on $slurmd_port"

# ---------------------------------------------------------------- checks

job_of() { sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' "$1"; } # SBATCH-OUTPUT
done_all() { [ -z "$(squeue -h -j "$1" 2>/dev/null)" ]; }             # JOBS (comma list)
states() { scontrol show job "$1" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | sort | uniq -c | tr -s ' \n' ' '; }
whole() { # DIR MAGIC: DIR holds every file of MAGIC, each the archive's copy, and no part file
    local n
    while read -r n; do
        cmp -s "$1/$n" "$ARCHIVE/$2/$n" || why+=("$2: $n is not the archive's copy")
    done <"$ARCHIVE/$2/index.txt"
    [ -z "$(find "$1" -name '*.plumfetch-part')" ] || why+=("$2: part files left")
}
status_file() { cat "$1/status" 2>/dev/null || echo none; } # DIR
README_TEXT=$(cat "$SRC/README.md")
readme_names() { # COMMAND: the README names COMMAND, as installed, in code
    [[ $README_TEXT == *"\`$1\`"* ]]
}

W=$TMP/sets
mkdir -p "$W"
printf '%s\n' "${fast[@]}" >"$W/fast.txt"
echo SlowDs >"$W/slow.txt"
cat "$W/slow.txt" "$W/fast.txt" >"$W/all.txt"

readme_line() { sed -n "s/^    \($1 .*\)$/\1/p" "$SRC/README.md"; } # COMMAND: its example line

for f in plumfetch-slurm-array plumfetch-slurm-again plumfetch-one; do
    check "README.md does not name $f" readme_names "$f"
    check "scripts/$f is not there to run" test -x "$SCRIPTS/$f"
done
for f in plumfetch-slurm-array plumfetch-slurm-again; do
    check "README.md has not one example line of $f: [$(readme_line "$f" | tr '\n' '|')]" \
        test "$(readme_line "$f" | wc -l)" = 1
done
finish_case "the README names plumfetch-slurm-array, plumfetch-slurm-again and plumfetch-one, each a script in scripts/, with an example line of each Slurm one"

# ---------------------------------------------------------------- the array

# The slow one first, so it starts at once, one connection, a limit of one minute.
start=$SECONDS
(cd "$W" && PLUMFETCH_CONNECTIONS=1 plumfetch-slurm-array slow.txt --time=1) >"$TMP/slow.sbatch" 2>&1
slow_job=$(job_of "$TMP/slow.sbatch")
# The README's submit line as written, over the small data sets.
cp "$W/fast.txt" "$W/magics.txt"
(cd "$W" && bash -c "$(readme_line plumfetch-slurm-array)") >"$TMP/fast.sbatch" 2>&1
fast_job=$(job_of "$TMP/fast.sbatch")
if [ -z "$slow_job" ] || [ -z "$fast_job" ]; then
    fail_setup "sbatch takes the array script" "$TMP/slow.sbatch" "$TMP/fast.sbatch" "$C/slurmctld.log"
fi
# The slow task began its file before its limit: its part file appeared.
part=$W/SlowDs/big.fits.plumfetch-part
began=yes
await 60 test -s "$part" || began=no
# Far beyond a minute and Slurm's time-limit check, for a machine that is slow.
await 240 done_all "$fast_job,$slow_job" || why+=("the jobs have not ended in 4 minutes: $(squeue -h 2>&1 | tr '\n' ' ')")
echo "# first submission ended after $((SECONDS - start)) s: fast $(states "$fast_job")| slow $(states "$slow_job")"
for m in "${fast[@]}"; do
    whole "$W/$m" "$m"
    [ "$(status_file "$W/$m")" = 0 ] || why+=("$m: status file says $(status_file "$W/$m")")
    grep -q '"kind":"run","status":0,' "$W/$m/report.jsonl" 2>/dev/null || why+=("$m: no report of a run ending 0")
done
fast_states=$(states "$fast_job")
[ "$(echo $fast_states)" = "${#fast[@]} COMPLETED" ] || why+=("array $fast_job ended [$fast_states]")
finish_case "an array of ${#fast[@]} data sets under Slurm: every file whole, each status 0 and its report"

[ "$began" = yes ] || why+=("the slow task's part file held nothing in its first minute")
case $(states "$slow_job") in *TIMEOUT*) ;; *) why+=("the slow task ended $(states "$slow_job"), not TIMEOUT") ;; esac
[ "$(status_file "$W/SlowDs")" != 0 ] || why+=("the slow task's status file says 0")
[ ! -e "$W/SlowDs/big.fits" ] || why+=("big.fits whole after a time limit")
held=$(stat -c %s "$part" 2>/dev/null || echo 0)
[ "$held" -gt 0 ] || why+=("no part file of big.fits held anything")
echo "# the slow task: status file '$(status_file "$W/SlowDs")', part file $held bytes, report: $(tail -n 1 "$W/SlowDs/report.jsonl" 2>/dev/null)"
finish_case "the slow data set ended by its time limit keeps its part file, status not 0"

# ---------------------------------------------------------------- submitted again

mark=$(wc -l <"$TMP/access.log")
(cd "$W" && PLUMFETCH_CONNECTIONS=1 plumfetch-slurm-again all.txt) >"$TMP/again.sbatch" 2>&1
again_job=$(job_of "$TMP/again.sbatch")
[ -n "$again_job" ] || fail_setup "plumfetch-slurm-again submits" "$TMP/again.sbatch"
[ "$(cat "$W/all.txt.again")" = SlowDs ] || why+=("submitted again: [$(tr '\n' ' ' <"$W/all.txt.again")], not SlowDs alone")
await 120 done_all "$again_job" || why+=("the job submitted again has not ended in 2 minutes")
whole "$W/SlowDs" SlowDs
[ "$(status_file "$W/SlowDs")" = 0 ] || why+=("status file says $(status_file "$W/SlowDs")")
grep -q '"result":"resumed"' "$W/SlowDs/report.jsonl" 2>/dev/null || why+=("the report has no resumed file")
asked=$(tail -n +$((mark + 1)) "$TMP/access.log" | grep '^/SlowDs/big.fits ')
[ -n "$asked" ] || why+=("nginx was not asked for big.fits again")
while read -r _ code _ range; do
    [ -n "$code" ] || continue
    from=${range#range=bytes=}
    from=${from%%-*}
    [ "$code" = 206 ] && [[ $from =~ ^[0-9]+$ ]] && [ "$from" -gt 0 ] ||
        why+=("a request of the second run was not for the rest: $code $range")
done <<<"$asked"
echo "# submitted again: $(states "$again_job")| nginx: $(tr '\n' ' ' <<<"$asked")"
finish_case "the task submitted again resumes the slow data set and asks only for the rest"

# ---------------------------------------------------------------- GNU parallel

# The README's local line, over the small data sets and one the archive
# does not have (status 4: not retried, the status file says so).
P=$TMP/parallel
mkdir -p "$P"
printf '%s\n' "${fast[@]}" NoSuch >"$P/magics.txt"
parallel_line=$(sed -n 's/^    \(parallel .*--joblog.*\)  *# on this machine$/\1/p' "$SRC/README.md")
(cd "$P" && bash -c "$parallel_line") </dev/null >"$P.out" 2>&1
pstatus=$?
[ "$pstatus" = 0 ] || why+=("parallel ended with $pstatus")
for m in "${fast[@]}"; do
    whole "$P/$m" "$m"
    [ "$(status_file "$P/$m")" = 0 ] || why+=("$m: status file says $(status_file "$P/$m")")
done
[ "$(status_file "$P/NoSuch")" = 4 ] || why+=("NoSuch: status file says $(status_file "$P/NoSuch")")
[ "$(grep -c . "$P/fetch.log" 2>/dev/null)" = $((${#fast[@]} + 2)) ] ||
    why+=("the job log holds not one line a data set: $(tr '\n' '|' <"$P/fetch.log" 2>/dev/null)")
finish_case "the README's GNU parallel line: every file whole, status 4 recorded, not retried" "$P"

# ---------------------------------------------------------------- hostile lines

# Lines that are not magics, between and before two that are: one ended by
# CR LF and the last without its line feed. H holds the submit folders; its
# listing, and the absolute line's target in it, must not change.
H=$TMP/hostile
mkdir -p "$H/slurm" "$H/parallel"
hostile=('..' '../x' "$H/x" '-p' '--help' 'abc' 'Fast0123' ' Fast01' 'Fa/t01' '$(touch y)')
{
    printf '%s\n' "${hostile[@]}" '' '# a comment'
    printf 'Fast01\r\nFast02'
} >"$H/list.txt"
cp "$H/list.txt" "$H/slurm/list.txt"
cp "$H/list.txt" "$H/parallel/list.txt"
listing() { ls -A "$H"; }
before=$(listing)
reported() { # ERR-FILE: each hostile line reported with its number
    local i
    for i in "${!hostile[@]}"; do
        grep -qF "line $((i + 1)) is not a magic: $(printf '%q' "${hostile[i]}")" "$1" ||
            why+=("line $((i + 1)) (${hostile[i]}) not reported in ${1##*/}")
    done
}
holds_only() { # DIR NAME...: DIR's entries, slurm-*.out aside, are the NAMEs
    local got want
    got=$(find "$1" -mindepth 1 -maxdepth 1 ! -name 'slurm-*.out' -printf '%f\n' | sort | tr '\n' ' ')
    want=$(printf '%s\n' "${@:2}" | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || why+=("${1##*/} holds [$got], expected [$want]")
}

(cd "$H/slurm" && plumfetch-slurm-array list.txt) >"$TMP/h-array.out" 2>"$TMP/h-array.err"
hjob=$(job_of "$TMP/h-array.out")
[ -n "$hjob" ] || fail_setup "plumfetch-slurm-array submits a list with hostile lines" "$TMP/h-array.err"
reported "$TMP/h-array.err"
await 120 done_all "$hjob" || why+=("the array has not ended in 2 minutes")
for m in Fast01 Fast02; do
    whole "$H/slurm/$m" "$m"
    [ "$(status_file "$H/slurm/$m")" = 0 ] || why+=("$m: status file says $(status_file "$H/slurm/$m")")
done
# One task a line; those of the hostile lines fail, saying why, in their output.
for i in "${!hostile[@]}"; do
    grep -qs "line $((i + 1)) is not a magic" "$H/slurm/slurm-${hjob}_$i.out" ||
        why+=("task $i's output does not report its line")
done
hstates=$(states "$hjob")
[ "$(echo $hstates)" = "4 COMPLETED ${#hostile[@]} FAILED" ] || why+=("array $hjob ended [$hstates]")
holds_only "$H/slurm" list.txt Fast01 Fast02
# The last line, once its task did not end, is submitted again; no hostile line is.
echo unfinished >"$H/slurm/Fast02/status"
(cd "$H/slurm" && plumfetch-slurm-again list.txt) >"$TMP/h-again.out" 2>"$TMP/h-again.err"
ajob=$(job_of "$TMP/h-again.out")
reported "$TMP/h-again.err"
[ "$(cat "$H/slurm/list.txt.again")" = Fast02 ] ||
    why+=("submitted again: [$(tr '\n' ' ' <"$H/slurm/list.txt.again")], not Fast02 alone")
if [ -n "$ajob" ]; then
    await 120 done_all "$ajob" || why+=("the job submitted again has not ended in 2 minutes")
    [ "$(status_file "$H/slurm/Fast02")" = 0 ] || why+=("Fast02: status file says $(status_file "$H/slurm/Fast02")")
else
    why+=("plumfetch-slurm-again did not submit: $(cat "$TMP/h-again.out" "$TMP/h-again.err")")
fi
holds_only "$H/slurm" list.txt list.txt.again Fast01 Fast02
[ "$before" = "$(listing)" ] || why+=("the parent's listing changed: [$before] -> [$(listing)]")
finish_case "hostile list lines under Slurm: reported by number, nothing made outside, the magics (the last unterminated) fetched and submitted again"

(cd "$H/parallel" && bash -c "${parallel_line//magics.txt/list.txt}") </dev/null >"$TMP/h-parallel.out" 2>"$TMP/h-parallel.err"
# plumfetch-one sees an argument, not a line: it names that; the job log
# shows the line's number and status 1.
for i in "${!hostile[@]}"; do
    grep -qF "not a magic: $(printf '%q' "${hostile[i]}")" "$TMP/h-parallel.err" ||
        why+=("${hostile[i]} not reported")
    awk -F '\t' -v seq=$((i + 1)) '$1 == seq && $7 == 1 { found = 1 } END { exit !found }' "$H/parallel/fetch.log" ||
        why+=("the job log has no line $((i + 1)) (${hostile[i]}) failed with 1")
done
for m in Fast01 Fast02; do
    whole "$H/parallel/$m" "$m"
    [ "$(status_file "$H/parallel/$m")" = 0 ] || why+=("$m: status file says $(status_file "$H/parallel/$m")")
done
# Its folder cannot be made (a file has its name) or its status file not
# written (a folder has that name): 2 and a message, not 0.
touch "$H/parallel/Fast03"
mkdir -p "$H/parallel/Fast04/status"
for m in Fast03 Fast04; do
    (cd "$H/parallel" && plumfetch-one "$m") </dev/null >/dev/null 2>"$TMP/h-one-$m.err"
    st=$?
    [ "$st" = 2 ] && grep -q "^cannot " "$TMP/h-one-$m.err" ||
        why+=("plumfetch-one $m exited $st: $(tr '\n' ' ' <"$TMP/h-one-$m.err")")
done
holds_only "$H/parallel" list.txt fetch.log Fast01 Fast02 Fast03 Fast04
[ "$before" = "$(listing)" ] || why+=("the parent's listing changed: [$before] -> [$(listing)]")
finish_case "hostile list lines through the README's GNU parallel line: refused, nothing made outside, the magics fetched; 2 where a folder cannot be made" "$TMP/h-parallel.err"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
