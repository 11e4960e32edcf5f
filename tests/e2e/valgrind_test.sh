#!/usr/bin/env bash
# Whole runs of the tool under valgrind's memcheck against a small data set
# served by Python's http.server on a loopback port: no memory error, no
# leak, and the files arrive intact.
#
# Usage: valgrind_test.sh TOOL SRCDIR
#   TOOL   the test build of the tool (it reads PLUMFETCH_ARCHIVE)
#   SRCDIR the source tree (unused; every e2e script takes it)
# Exits 77 (skipped) when valgrind or python3 is missing, or when the tool is
# built with AddressSanitizer (the two cannot watch the same process).
set -u
export LC_ALL=C

if [ $# -ne 2 ]; then
    echo "Usage: ${0##*/} TOOL SRCDIR" >&2
    exit 2
fi
TOOL=$(readlink -f "$1")

command -v valgrind >/dev/null || { echo "skipped: no valgrind installed"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: no python3 installed"; exit 77; }
if grep -qa __asan_init "$TOOL"; then
    echo "skipped: the tool is built with AddressSanitizer"
    exit 77
fi

TMP=$(mktemp -d "${TMPDIR:-/tmp}/plumfetch-valgrind.XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
        server_pid=
    fi
    rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The data set: binary files over several of the tool's 16 KiB blocks, one
# in a directory, an empty one, and a second set whose index names a file
# the server does not have.
MAGIC=Vg12Ab
BROKEN=Vg34Cd
python3 - "$TMP/archive" "$MAGIC" "$BROKEN" <<'EOF' || { echo "not ok - make the data set"; exit 1; }
import os, random, sys
root, magic, broken = sys.argv[1:]
rng = random.Random(7)
files = {"a.fits": 100000, "sub/b.fits": 40000, "sub/c.txt": 300, "empty.dat": 0}
for name, size in files.items():
    path = os.path.join(root, magic, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes(rng.randrange(256) for _ in range(size)))
with open(os.path.join(root, magic, "index.txt"), "w") as f:
    f.write("".join(n + "\n" for n in files))
os.makedirs(os.path.join(root, broken))
with open(os.path.join(root, broken, "here.fits"), "wb") as f:
    f.write(b"present\n")
with open(os.path.join(root, broken, "index.txt"), "w") as f:
    f.write("missing.fits\nhere.fits\n")
EOF

# The server binds a port of its own choosing and names it once it listens,
# so no other process can take the port between a probe and the server.
mkfifo "$TMP/server.out"
(cd "$TMP/archive" && exec python3 -u -m http.server --bind 127.0.0.1 0) \
    >"$TMP/server.out" 2>"$TMP/server.log" &
server_pid=$!
exec 4<"$TMP/server.out"  # held open to the end, so the server never writes into a closed pipe
read -r -t 60 serving <&4
PORT=$(sed -n 's/^Serving HTTP on [^ ]* port \([0-9][0-9]*\) .*/\1/p' <<<"${serving:-}")
if [ -z "$PORT" ]; then
    echo "not ok - the server names its port: ${serving:-nothing}"
    exit 1
fi
export PLUMFETCH_ARCHIVE=127.0.0.1:$PORT

passed=0 failed=0
why=()
check() { # DESCRIPTION COMMAND...: records DESCRIPTION when the command fails
    local what=$1
    shift
    "$@" || why+=("$what")
}
finish_case() { # NAME RUN
    local name=$1 run=$2
    if [ ${#why[@]} -eq 0 ]; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        echo "not ok - $name"
        failed=$((failed + 1))
        local w
        for w in "${why[@]}"; do echo "#   $w"; done
        [ -s "$run.err" ] && tr '\r' '\n' <"$run.err" | sed '/^ *$/d; s/^/#   stderr: /' | head -n 20
        [ -s "$run.vg" ] && grep -E 'Invalid|uninitialised|definitely|indirectly|ERROR SUMMARY' "$run.vg" |
            sed 's/^/#   valgrind: /' | head -n 20
    fi
    why=()
}

memcheck() { # RUN DIR ARGS...: runs the tool under memcheck in DIR; sets status
    local run=$1 dir=$2
    shift 2
    (cd "$dir" && exec valgrind --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --log-file="$run.vg" \
        "$TOOL" "$@" </dev/null >"$run.out" 2>"$run.err")
    status=$?
}
clean_memcheck() { # RUN: leaks count as errors, so both show in the summary
    [ "$status" -ne 99 ] && grep -q 'ERROR SUMMARY: 0 errors' "$1.vg" 2>/dev/null
}
same_files() { # DIR SET NAME...
    local dir=$1 set=$2 n
    shift 2
    for n in "$@"; do cmp -s "$dir/$n" "$TMP/archive/$set/$n" || return 1; done
}

# 1. The whole set, then a second run that finds every file present.
DL=$TMP/dl
mkdir -p "$DL"
memcheck "$TMP/full" "$DL" "$MAGIC"
check "exit status $status, want 0" [ "$status" -eq 0 ]
check "memcheck reported errors or leaks" clean_memcheck "$TMP/full"
check "files differ from the archive" same_files "$DL" "$MAGIC" a.fits sub/b.fits sub/c.txt empty.dat
check "index.txt left behind" [ ! -e "$DL/index.txt" ]
finish_case "whole data set under memcheck" "$TMP/full"

memcheck "$TMP/again" "$DL" "$MAGIC"
check "exit status $status, want 0" [ "$status" -eq 0 ]
check "memcheck reported errors or leaks" clean_memcheck "$TMP/again"
check "present files not skipped" [ "$(grep -c '^Skipping ' "$TMP/again.out")" -eq 4 ]
check "files differ from the archive" same_files "$DL" "$MAGIC" a.fits sub/b.fits sub/c.txt empty.dat
finish_case "second run skips every file under memcheck" "$TMP/again"

# 2. A file the server does not have: status 4, and no error page kept.
DL2=$TMP/dl2
mkdir -p "$DL2"
memcheck "$TMP/broken" "$DL2" "$BROKEN"
check "exit status $status, want 4" [ "$status" -eq 4 ]
check "memcheck reported errors or leaks" clean_memcheck "$TMP/broken"
check "error page kept as a data file" [ ! -e "$DL2/missing.fits" ]
check "files differ from the archive" same_files "$DL2" "$BROKEN" here.fits
finish_case "missing file under memcheck" "$TMP/broken"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
