#!/usr/bin/env bash
# What a rerun can mend, told from outside: plumfetch-one, as GNU parallel
# runs it, over data sets that end each way, from a loopback server of the
# test's own that cuts a file every time, answers 503 or 404, or is not
# there at all; then plumfetch-slurm-again over their folders, with an
# sbatch of the test's own that records what it is given. Only what a rerun
# may get more of is retried or submitted again, and each run's last line
# says what it did.
#
# Usage: rerun_test.sh TOOL SRCDIR
# Exits 77 (skipped) without python3 or jq, 1 when a case failed.
set -u
export LC_ALL=C
[ $# -eq 2 ] || { echo "Usage: ${0##*/} TOOL SRCDIR" >&2; exit 2; }
TOOL=$(readlink -f "$1")
SRC=$(readlink -f "$2")
for cmd in python3 jq; do
    command -v "$cmd" >/dev/null || { echo "skipped: no $cmd"; exit 77; }
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/plumfetch-rerun.XXXXXX")
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$TMP"
}
trap cleanup EXIT

# The archive: Cut001 has a file cut short at every request, Busy01 a file
# answered 503, Whole1 whole files; any other magic is unknown (404).
cat >"$TMP/server.py" <<'EOF'
import http.server, sys

class Archive(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args):
        pass
    def send(self, code, body, length=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        magic, _, name = self.path.lstrip("/").partition("/")
        index = {"Cut001": b"a.fits\ncut.fits\nb.fits\n", "Busy01": b"a.fits\nbusy.fits\n",
                 "Whole1": b"a.fits\nb.fits\n"}
        if name == "index.txt" and magic in index:
            return self.send(200, index[magic])
        if name == "cut.fits":
            return self.send(200, b"only the start", length=1000)
        if name == "busy.fits":
            return self.send(503, b"busy\n")
        if magic in index:
            return self.send(200, name.encode() + b"\n")
        self.send(404, b"no such data set\n")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Archive)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
EOF
python3 "$TMP/server.py" "$TMP/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$TMP/port" ] && break; sleep 0.1; done
[ -s "$TMP/port" ] || { echo "FAIL: the test's server did not start"; exit 1; }
port=$(cat "$TMP/port")
# A port nothing listens on: the server's own, once a probe has shown it free.
dead=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# The scripts call plumfetch, plumfetch-one and sbatch by name.
mkdir -p "$TMP/bin" "$TMP/sets"
ln -s "$TOOL" "$TMP/bin/plumfetch"
for s in plumfetch-one plumfetch-slurm-array plumfetch-slurm-again; do ln -s "$SRC/scripts/$s" "$TMP/bin/$s"; done
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$TMP/sbatch.args" >"$TMP/bin/sbatch"
chmod +x "$TMP/bin/sbatch"
export PATH=$TMP/bin:$PATH

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# MAGIC ARCHIVE-PORT EXIT STATUS LAST-LINE: plumfetch-one's exit, the status
# file, and the end of its output.
one() {
    local out code
    out=$(cd "$TMP/sets" && PLUMFETCH_ARCHIVE=http://127.0.0.1:$2 plumfetch-one "$1" 2>"$TMP/$1.err")
    code=$?
    [ "$code" = "$3" ] || fail "$1: plumfetch-one exited $code, expected $3 [$out] [$(cat "$TMP/$1.err")]"
    [ "$(cat "$TMP/sets/$1/status" 2>/dev/null)" = "$4" ] || fail "$1: status file says $(cat "$TMP/sets/$1/status")"
    [ "$(tail -n 1 <<<"$out")" = "$5" ] || fail "$1: its last line is [$(tail -n 1 <<<"$out")], expected [$5]"
}
one Cut001 "$port" 3 3 \
    "Cut001: status 3, 2 fetched, 0 resumed, 0 present, 1 failed, 0 not ok: cut.fits (incomplete body: 14 of 1000 bytes); a rerun may get more"
[ "$(cat "$TMP/sets/Cut001/b.fits" 2>/dev/null)" = b.fits ] || fail "Cut001: the file after the cut one did not arrive"
[ -f "$TMP/sets/Cut001/cut.fits.plumfetch-part" ] || fail "Cut001: the cut file left no part file"
one Busy01 "$port" 3 4 \
    "Busy01: status 4, 1 fetched, 0 resumed, 0 present, 0 failed, 1 not ok: busy.fits (answered 503); a rerun may get more"
one NoSuch "$port" 0 4 \
    "NoSuch: status 4, 0 fetched, 0 resumed, 0 present, 0 failed, 0 not ok: the index was answered 404 (127.0.0.1:$port); a rerun alone gets no more"
one Refuse "$dead" 0 3 \
    "Refuse: status 3, 0 fetched, 0 resumed, 0 present, 0 failed, 0 not ok: connect failed: Connection refused (127.0.0.1:$dead); a rerun alone gets no more"
one Whole1 "$port" 0 0 "Whole1: status 0, 2 fetched, 0 resumed, 0 present, 0 failed, 0 not ok"
# A task a time limit or a kill ended: no run line, status "unfinished".
mkdir -p "$TMP/sets/Killed"
echo unfinished >"$TMP/sets/Killed/status"

# Submitted again: what a rerun may get more of, and what never ended.
printf '%s\n' Cut001 Busy01 NoSuch Refuse Whole1 Killed >"$TMP/sets/list.txt"
(cd "$TMP/sets" && plumfetch-slurm-again list.txt --time=5) >"$TMP/again.out" 2>&1 ||
    fail "plumfetch-slurm-again failed: $(cat "$TMP/again.out")"
again=$(tr '\n' ' ' <"$TMP/sets/list.txt.again" 2>/dev/null)
[ "$again" = "Cut001 Busy01 Killed " ] || fail "submitted again: [$again], expected [Cut001 Busy01 Killed ]"
[ -s "$TMP/sbatch.args" ] || fail "sbatch was not called"

# A rerun skips what is present and asks again for the rest.
one Busy01 "$port" 3 4 \
    "Busy01: status 4, 0 fetched, 0 resumed, 1 present, 0 failed, 1 not ok: busy.fits (answered 503); a rerun may get more"

[ "$failed" = 0 ] && echo "ok: plumfetch-one and plumfetch-slurm-again retry only what a rerun may mend"
exit "$failed"
