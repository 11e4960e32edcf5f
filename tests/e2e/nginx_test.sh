#!/usr/bin/env bash
# End-to-end runs of the tool against a real nginx serving a generated archive:
# over plain HTTP and, when the openssl command and nginx's ssl module are
# there, over HTTPS with a throwaway CA made for the run; from [::1] too when
# it can be bound (the cases that need it are skipped otherwise).
#
# Usage: nginx_test.sh TOOL SRCDIR
#   TOOL   the test build of the tool (it reads PLUMFETCH_ARCHIVE)
#   SRCDIR the source tree (for scripts/make-dataset)
# Exits 77 (skipped) when no nginx is installed, 1 when a case failed.
# Everything nginx needs (configuration, pid file, logs, temp folders) lives
# in a temporary folder: the system's own nginx setup is never touched.
# Set PLUMFETCH_E2E_KEEP=1 to keep that folder for a look afterwards.
. "$(dirname "$(readlink -f "$0")")/nginx_common.sh" plumfetch-e2e "$@"

# The archive under a path prefix, as real archives put it; the throttled
# data set there too, for a run stopped midway over HTTPS.
prefix_lines() {
    cat <<EOF
        location /pub/data/ {
            alias $ARCHIVE/;
        }
        location /pub/data/ReWrit/ {
            alias $ARCHIVE/ReWrit/;
            limit_rate 1m;
        }
EOF
}

# The HTTPS servers on PORT+1 (the certificate for localhost, 127.0.0.1 and
# ::1) and PORT+2 (one for another name), both from the throwaway CA
# tests/support/make_test_certs.sh makes.
tls_lines() { # PORT
    local port=$(($1 + 1)) cert
    for cert in good other-name; do
        echo "    server {"
        echo "        listen 127.0.0.1:$port ssl;"
        [ "$cert" = good ] && [ "$six" = yes ] && echo "        listen [::1]:$port ssl;"
        echo "        ssl_certificate $TMP/tls/$cert.pem;"
        echo "        ssl_certificate_key $TMP/tls/$cert.key;"
        # What current servers offer (nginx 1.22's default lacks TLS 1.3).
        echo "        ssl_protocols TLSv1.2 TLSv1.3;"
        echo "        access_log $TMP/access.log;"
        echo "        access_log $TMP/tls.log tls;"
        prefix_lines
        echo "    }"
        port=$((port + 1))
    done
}

write_conf() { # PORT
    {
        nginx_conf_head
        cat <<EOF
http {
    access_log $TMP/access.log;
    log_format tls "\$request_uri \$ssl_session_reused \$connection";
    log_format ranges "\$request_uri \$status \$http_range";
$(temp_path_lines)
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$1;
$([ "$six" = yes ] && echo "        listen [::1]:$1;")
        root $ARCHIVE;
$(prefix_lines)
        # The same files as DataSt, sent with chunked transfer coding: the SSI
        # filter drops the length, so nginx must chunk the body.
        location /ChunkD/ {
            alias $ARCHIVE/DataSt/;
            ssi on;
            ssi_types *;
        }
        # Slow enough that a run stopped once a file's part holds 256 KiB
        # is stopped in the middle of it: the 4 MiB take 4 s.
        location /ReWrit/ {
            limit_rate 1m;
            access_log $TMP/access.log;
            access_log $TMP/ranges.log ranges;
        }
        # A 200 MB file at a pace that leaves the half of it to be seen.
        location /BigOne/ {
            limit_rate 20m;
            access_log $TMP/access.log;
            access_log $TMP/bigone.log ranges;
        }
    }
$([ "$tls" = yes ] && tls_lines "$1")
}
EOF
    } >"$TMP/nginx.conf"
}

# The command that runs the tool, into the array TOOL_CMD: on the archive AT
# (plain HTTP on 127.0.0.1 unless set), trusting over HTTPS only the CA file
# TRUST (unset: OpenSSL's default store alone, whatever the caller's
# environment names).
tool_cmd() {
    TOOL_CMD=(env -u SSL_CERT_FILE -u SSL_CERT_DIR "PLUMFETCH_ARCHIVE=${AT:-127.0.0.1:$PORT}")
    [ -n "${TRUST:-}" ] && TOOL_CMD+=("SSL_CERT_FILE=$TRUST")
    [ -n "${CONNECTIONS:-}" ] && TOOL_CMD+=("PLUMFETCH_CONNECTIONS=$CONNECTIONS")
    TOOL_CMD+=("$TOOL")
}





# Prints the header of the response to GET PATH, one line each, CR removed.
response_header() { # PATH
    (
        exec 3<>"/dev/tcp/127.0.0.1/$PORT" || exit 1
        printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n' \
            "$1" "$PORT" >&3
        while IFS= read -r line <&3; do
            line=${line%$'\r'}
            [ -z "$line" ] && break
            printf '%s\n' "$line"
        done
    )
}

access_count() { if [ -f "$TMP/access.log" ]; then wc -l <"$TMP/access.log"; else echo 0; fi; }

# Waits for nginx to log a line holding TEXT: it logs a request once it has
# ended, so a cut one shows only after nginx noticed the close. The deadline
# is only for a line that never comes.
logged() { # TEXT
    local deadline=$((SECONDS + 60))
    until grep -qF "$1" "$TMP/access.log" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# Runs the tool on DataSt from the archive AT (127.0.0.1 over plain HTTP
# unless set) into RUNS/NAME and checks that every file arrived whole and
# had its URL printed.
fetch_whole() { # NAME
    local n
    run_tool "$1" DataSt
    status_is 0
    holds_exactly "$RUNS/$1" DataSt "${all[@]}"
    for n in "${all[@]}"; do
        check "no URL line for $n" grep -qxF "${AT:-http://127.0.0.1:$PORT}/DataSt/$n" "$RUNS/$1.out"
    done
}

# Checks a run refused for its certificate: status 3, a message that says
# so, not one file left.
refused() { # NAME
    status_is 3
    check "no message about the certificate" grep -qi 'certificate' "$RUNS/$1.err"
    check "files left: $(one_line "$(files_in "$RUNS/$1")")" test -z "$(files_in "$RUNS/$1")"
}


# ---------------------------------------------------------------- setup

if [ ! -x "$TOOL" ]; then
    echo "not ok - tool $TOOL is built"
    echo "0 passed, 1 failed"
    exit 1
fi

"$SRC/scripts/make-dataset" "$ARCHIVE" DataSt || { echo "not ok - generate the archive"; echo "0 passed, 1 failed"; exit 1; }
# A data set whose index names a file the server does not have; it sits in
# the middle of the index so that later transfers succeed after it.
"$SRC/scripts/make-dataset" "$ARCHIVE" Missng
missing=obj/10009789o.fits
rm -f "$ARCHIVE/Missng/$missing"

mapfile -t all <"$ARCHIVE/DataSt/index.txt"
objects=() flats_spectra=()
for n in "${all[@]}"; do
    case $n in
    *o.fits) objects+=("$n") ;;
    *f.fits | *.s) flats_spectra+=("$n") ;;
    esac
done

# HTTPS needs the openssl command for the certificates and nginx's ssl
# module; the IPv6 cases need [::1] to be bound.
make_certs
six=no
python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null && six=yes

start_nginx_or_end 3
echo "# nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') on 127.0.0.1:$PORT"

# ---------------------------------------------------------------- cases

fetch_whole whole
finish_case "whole data set arrives byte for byte, index.txt removed" "$RUNS/whole"

before=$(access_count)
stamps=$(cd "$RUNS/whole" && stat -c '%n %i %Y' "${all[@]}" 2>/dev/null)
run_tool whole DataSt
status_is 0
holds_exactly "$RUNS/whole" DataSt "${all[@]}"
for n in "${all[@]}"; do
    check "no \"Skipping $n\"" grep -qxF "Skipping $n" "$RUNS/whole.out"
done
check "something was fetched: $(grep -c '^http://' "$RUNS/whole.out") URL lines" \
    test "$(grep -c '^http://' "$RUNS/whole.out")" = 0
after=$(access_count)
check "nginx served $((after - before)) requests, expected 1 (the index)" test $((after - before)) = 1
check "files were rewritten (inode or mtime changed)" \
    test "$stamps" = "$(cd "$RUNS/whole" && stat -c '%n %i %Y' "${all[@]}" 2>/dev/null)"
finish_case "second run in the same folder skips every file" "$RUNS/whole"

run_tool objects DataSt -o.fits
status_is 0
holds_exactly "$RUNS/objects" DataSt "${objects[@]}"
finish_case "pattern -o.fits fetches only the object files" "$RUNS/objects"

run_tool two-patterns DataSt -f.fits -.s
status_is 0
holds_exactly "$RUNS/two-patterns" DataSt "${flats_spectra[@]}"
finish_case "patterns -f.fits -.s fetch the flats and the spectra" "$RUNS/two-patterns"

run_tool one-name DataSt -10009790f.fits
status_is 0
holds_exactly "$RUNS/one-name" DataSt flat/10009790f.fits
finish_case "a full file name as pattern fetches that one file" "$RUNS/one-name"

run_tool quiet DataSt -q -.s
status_is 0
holds_exactly "$RUNS/quiet" DataSt spectra/10009788.s spectra/10009789.s
check "-q printed on stdout" test ! -s "$RUNS/quiet.out"
check "-q printed on stderr" test ! -s "$RUNS/quiet.err"
finish_case "-q fetches silently" "$RUNS/quiet"

run_tool no-such NoSuch
status_is 4
check "the folder is not empty: $(cd "$RUNS/no-such" && find . -mindepth 1 | tr '\n' ' ')" \
    test -z "$(find "$RUNS/no-such" -mindepth 1)"
check "no \"Header return val \\\"404\\\"\" message" grep -qF 'Header return val "404"' "$RUNS/no-such.err"
finish_case "a magic naming no data set: nginx's 404, status 4, nothing kept" "$RUNS/no-such"

present=()
for n in "${all[@]}"; do [ "$n" = "$missing" ] || present+=("$n"); done
run_tool missing Missng
status_is 4
holds_exactly "$RUNS/missing" Missng "${present[@]}"
check "$missing was kept" test ! -e "$RUNS/missing/$missing"
check "no \"Header return val \\\"404\\\"\" message" grep -qF 'Header return val "404"' "$RUNS/missing.err"
finish_case "a file listed but missing on the server: status 4, it is not kept, the rest arrives" "$RUNS/missing"

# The chunked cases mean nothing unless nginx really chunks these responses.
plain_header=$(response_header /DataSt/flat/10009790f.fits)
chunked_header=$(response_header /ChunkD/flat/10009790f.fits)
check "plain response has no Content-Length" grep -qi '^Content-Length:' <<<"$plain_header"
check "chunked location answers no 200" grep -q '^HTTP/1\.1 200' <<<"$chunked_header"
check "chunked location sends no \"Transfer-Encoding: chunked\"" grep -qi '^Transfer-Encoding: chunked' <<<"$chunked_header"
check "chunked location still sends Content-Length" lacks -i '^Content-Length:' <<<"$chunked_header"
[ ${#why[@]} -eq 0 ] || why+=("header: $(one_line "$chunked_header")")
finish_case "nginx sends the ChunkD data set with chunked coding and no length"

run_tool chunked ChunkD
status_is 0
holds_exactly "$RUNS/chunked" DataSt "${all[@]}"
check "no \"server is using TE: chunked\" notice" grep -qF 'server is using TE: chunked' "$RUNS/chunked.err"
check "\"body not chunked as claimed\" printed" lacks -F 'body not chunked as claimed' "$RUNS/chunked.err"
finish_case "a chunked data set from nginx is decoded byte for byte" "$RUNS/chunked"

# Part files left by cut-short runs: one whose Last-Modified value matches
# the served file is continued with a range request (nginx answers 206), one
# whose value is stale gets the whole file again (nginx answers 200).
set_validator() { # FILE VALUE
    python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.plumfetch.resume", sys.argv[2].encode())' "$1" "$2"
}
big=$(cd "$ARCHIVE/DataSt" && ls -S "${all[@]}" | head -n 1)
stale=$(cd "$ARCHIVE/DataSt" && ls -S "${all[@]}" | sed -n 2p)
size=$(stat -c %s "$ARCHIVE/DataSt/$big")
half=$((size / 2))
mkdir -p "$RUNS/resume/$(dirname "$big")" "$RUNS/resume/$(dirname "$stale")"
head -c "$half" "$ARCHIVE/DataSt/$big" >"$RUNS/resume/$big.plumfetch-part"
head -c 1000 /dev/zero >"$RUNS/resume/$stale.plumfetch-part"
stamp=$(response_header "/DataSt/$big" | sed -n 's/^Last-Modified: //Ip')
set_validator "$RUNS/resume/$big.plumfetch-part" "$size $stamp"
set_validator "$RUNS/resume/$stale.plumfetch-part" "- Thu, 01 Jan 1970 00:00:00 GMT"
mark=$(access_count)
run_tool resume DataSt
status_is 0
holds_exactly "$RUNS/resume" DataSt "${all[@]}"
check "no \"Resuming at byte $half\" line" grep -qxF "Resuming at byte $half" "$RUNS/resume.out"
# Only its rest is asked for: every answer a 206, however many ranges a run
# beside a busy machine splits it into, and none the whole file.
big_asked=$(tail -n +$((mark + 1)) "$TMP/access.log" | grep -F "\"GET /DataSt/$big HTTP/1.1\" ")
big_answers=$(awk '{ print $9 }' <<<"$big_asked" | sort | uniq -c | tr -s ' \n' ' ')
check "nginx answered $big with [$big_answers], not 206s alone" \
    test -n "$big_asked" -a "$(awk '$9 != 206' <<<"$big_asked" | wc -l)" = 0
check "nginx did not send the whole of $stale (200)" \
    grep -qF "\"GET /DataSt/$stale HTTP/1.1\" 200 " <(tail -n +$((mark + 1)) "$TMP/access.log")
check "$big keeps an attribute of the tool's" \
    python3 -c 'import os, sys; sys.exit(any(a.startswith("user.plumfetch") for a in os.listxattr(sys.argv[1])))' \
    "$RUNS/resume/$big"
finish_case "part files: continued from their end when unchanged, fetched whole when stale" "$RUNS/resume"

# Runs stopped by SIGKILL in the middle of a file, then the archive changes
# that file within the same second: same length, new bytes, the old
# modification time. Only a date at least 60 s older than the answer's Date
# vouches for the bytes held, so the new file is fetched whole, never
# spliced onto the old start; a file last changed hours ago is continued.
rewrite=$ARCHIVE/ReWrit
mkdir -p "$rewrite"
printf 'new.fits\nold.fits\n' >"$rewrite/index.txt"
head -c 4194304 /dev/urandom >"$rewrite/new.fits"
head -c 4194304 /dev/urandom >"$rewrite/old.fits"
touch -d '2 hours ago' "$rewrite/old.fits"
stop_midway() { # NAME PATTERN FILE: runs the tool in RUNS/NAME, SIGKILLs it once FILE's part holds 256 KiB
    mkdir -p "$RUNS/$1"
    tool_cmd
    (cd "$RUNS/$1" && exec "${TOOL_CMD[@]}" ReWrit "$2" \
        </dev/null >>"$RUNS/$1.out" 2>>"$RUNS/$1.err") &
    local pid=$! part="$RUNS/$1/$3.plumfetch-part" reached=no
    # The moment is an event, the part file's size; the deadline is only for
    # a run that hangs or ends first, which the checks below then report.
    local deadline=$((SECONDS + 120))
    while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$pid" 2>/dev/null; do
        if [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -ge 262144 ]; then
            reached=yes
            break
        fi
        sleep 0.01
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    [ "$reached" = yes ] || why+=("$3's part file never held 256 KiB while the run went on")
}
# What a part file holds, by what is kept with it: "FIRST MISSING", the first
# byte not held and how many are not. A file fetched in ranges lists them;
# otherwise it holds its start, up to its length.
held_of() { # PART COMPLETE
    python3 - "$1" "$2" <<'PY'
import os, sys
part, complete = sys.argv[1], int(sys.argv[2])
try:
    value = os.getxattr(part, "user.plumfetch.resume").decode()
except OSError:
    value = ""
if "\n" in value:
    spans = [tuple(map(int, r.split("-"))) for r in value.split("\n", 1)[1].split()]
else:
    spans = [(0, os.stat(part).st_size)] if os.path.exists(part) else []
first = spans[0][1] if spans and spans[0][0] == 0 else 0
print(first, complete - sum(b - a for a, b in spans))
PY
}

# The line a run continuing PART prints: with how much it holds in all when
# it holds more than its start.
resuming_line() { # PART COMPLETE
    python3 - "$1" "$2" <<'PY'
import os, sys
part, complete = sys.argv[1], int(sys.argv[2])
value = os.getxattr(part, "user.plumfetch.resume").decode()
spans = [tuple(map(int, r.split("-"))) for r in value.split("\n", 1)[1].split()] if "\n" in value else []
if not spans or (len(spans) == 1 and spans[0][0] == 0):
    print(f"Resuming at byte {spans[0][1] if spans else os.stat(part).st_size}")
else:
    first = spans[0][1] if spans[0][0] == 0 else 0
    print(f"Resuming at byte {first} ({sum(b - a for a, b in spans)} of {complete} bytes held)")
PY
}
stop_midway rewrite -new.fits new.fits
stop_midway rewrite -old.fits old.fits
read -r held_old _ < <(held_of "$RUNS/rewrite/old.fits.plumfetch-part" "$(stat -c %s "$rewrite/old.fits")")
line_old=$(resuming_line "$RUNS/rewrite/old.fits.plumfetch-part" "$(stat -c %s "$rewrite/old.fits")")
check "no part file of new.fits with a start of it" test -s "$RUNS/rewrite/new.fits.plumfetch-part"
check "no part file of old.fits with a start of it" test "$held_old" -gt 0
cp -p "$rewrite/new.fits" "$TMP/new.fits.before"
head -c 4194304 /dev/urandom >"$rewrite/new.fits"
touch -r "$TMP/new.fits.before" "$rewrite/new.fits"
run_tool rewrite ReWrit
status_is 0
holds_exactly "$RUNS/rewrite" ReWrit new.fits old.fits
check "new.fits was resumed" lacks -F 'Resuming' <(grep -vxF "$line_old" "$RUNS/rewrite.out")
check "no \"$line_old\" for old.fits" grep -qxF "$line_old" "$RUNS/rewrite.out"
finish_case "a file rewritten in the same second is fetched whole; an old one is continued" "$RUNS/rewrite"

# A rate limit per connection stalls old.fits after each second's share: its
# rest is fetched over more connections, in ranges that nginx checks and
# that together make the file.
: >"$TMP/ranges.log"
run_tool split ReWrit -old.fits
status_is 0
holds_exactly "$RUNS/split" ReWrit old.fits
ranges=$(grep -F '/ReWrit/old.fits ' "$TMP/ranges.log")
check "old.fits came over one connection: [$ranges]" test "$(grep -c ' 206 bytes=' <<<"$ranges")" -ge 1
grep -F '/ReWrit/old.fits ' "$TMP/ranges.log" >"$TMP/split.ranges"
check "the ranges asked for do not make old.fits: [$ranges]" python3 -c '
import sys
size, covered = int(sys.argv[2]), []
for line in open(sys.argv[1]):
    uri, status, rng = line.split()
    if status == "200" and rng == "-":
        covered.append((0, size))
    elif status == "206":
        first, last = rng[len("bytes="):].split("-")
        covered.append((int(first), int(last) + 1 if last else size))
end = 0
for a, b in sorted(covered):
    if a > end:
        sys.exit(1)
    end = max(end, b)
sys.exit(0 if end == size else 1)
' "$TMP/split.ranges" "$(stat -c %s "$rewrite/old.fits")"
finish_case "a file held back per connection is split over several, in ranges that make it whole" "$RUNS/split"

# Ctrl-C typed on the terminal the run is on, once half of a 200 MB file has
# arrived (over however many connections): the run ends with SIGINT (130 in
# a shell) and "Cancelled....", index.txt goes, and the part file stays with
# its record; the next run says where it resumes and nginx sends only the
# bytes that were missing.
bigone=$ARCHIVE/BigOne
mkdir -p "$bigone"
echo big.fits >"$bigone/index.txt"
head -c 200000000 /dev/urandom >"$bigone/big.fits"
touch -d '2 hours ago' "$bigone/big.fits"
mkdir -p "$RUNS/ctrl-c"
tool_cmd
typed=$(cd "$RUNS/ctrl-c" && python3 - "$RUNS/ctrl-c/big.fits.plumfetch-part" 100000000 "${TOOL_CMD[@]}" BigOne <<'PY'
import os, pty, select, sys, time
part, half, cmd = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(cmd[0], cmd)
out, typed, deadline = b"", False, time.time() + 120
while True:
    if select.select([fd], [], [], 0.005)[0]:
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        if not data:
            break
        out += data
    if not typed:
        try:
            st = os.stat(part)
            held = min(st.st_blocks * 512, st.st_size)  # what arrived, holes left out
        except FileNotFoundError:
            held = 0
        if held >= half:
            os.write(fd, b"\x03")
            typed = True
    if time.time() > deadline:
        os.kill(pid, 9)
status = os.waitpid(pid, 0)[1]
print("typed" if typed else "not typed", os.waitstatus_to_exitcode(status) % 256 if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
print("cancelled" if b"Cancelled...." in out else "no message")
PY
)
check "Ctrl-C was not typed at half of big.fits: [$(one_line "$typed")]" grep -q '^typed 130$' <<<"$typed"
check "no \"Cancelled....\" on the terminal" grep -qx cancelled <<<"$typed"
check "the folder holds [$(one_line "$(files_in "$RUNS/ctrl-c")")], not the part file alone" \
    test "$(files_in "$RUNS/ctrl-c")" = big.fits.plumfetch-part
read -r _ rest < <(held_of "$RUNS/ctrl-c/big.fits.plumfetch-part" 200000000)
check "the part file holds $((200000000 - rest)) bytes on record, not half or more" test "$rest" -le 100000000
python3 -c 'import os, sys; print(os.getxattr(sys.argv[1], "user.plumfetch.resume").decode())' \
    "$RUNS/ctrl-c/big.fits.plumfetch-part" >"$TMP/ctrl-c.kept" 2>/dev/null
: >"$TMP/bigone.log"
run_tool ctrl-c BigOne
status_is 0
holds_exactly "$RUNS/ctrl-c" BigOne big.fits
check "no \"Resuming at byte\" line" grep -q '^Resuming at byte ' "$RUNS/ctrl-c.out"
# What the rerun asked for: only ranges of what the part file lacked, the
# first of each such stretch from its start. (An answer cut short where a
# piece takes over its end has sent some bytes beyond, never asked twice.)
check "the rerun's ranges [$(one_line "$(cat "$TMP/bigone.log")")] are not within what big.fits lacked" python3 -c '
import sys
size, kept = 200000000, open(sys.argv[1]).read().strip()
held = [tuple(map(int, r.split("-"))) for r in kept.split("\n", 1)[1].split()] if "\n" in kept else []
missing, at = [], 0
for a, b in held + [(size, size)]:
    if a > at:
        missing.append((at, a))
    at = b
asked = []
for line in open(sys.argv[2]):
    uri, status, rng = line.split()
    if uri != "/BigOne/big.fits":
        continue
    if status != "206" or not rng.startswith("bytes="):
        sys.exit("not a range answered: " + line)
    first, last = rng[len("bytes="):].split("-")
    asked.append((int(first), int(last) + 1 if last else size))
for a, b in asked:
    if not any(x <= a < y and b <= y for x, y in missing):
        sys.exit("asked %d-%d, beyond what was missing" % (a, b))
for x, y in missing:
    if not any(a == x for a, b in asked):
        sys.exit("missing %d-%d never asked from its start" % (x, y))
' "$TMP/ctrl-c.kept" "$TMP/bigone.log"
rm -f "$bigone/big.fits"
finish_case "Ctrl-C on a terminal at half of a 200 MB file keeps the part file; the rerun asks only for the rest" \
    "$RUNS/ctrl-c"

# ---------------------------------------------------------------- HTTPS, IPv6

no_six="[::1] cannot be bound here"
if [ "$six" = yes ]; then
    AT="http://[::1]:$PORT/pub/data" fetch_whole http-six
    finish_case "over plain HTTP from [::1], under a path prefix: every file whole" "$RUNS/http-six"
else
    skip_case "over plain HTTP from [::1]" "$no_six"
fi

if [ "$tls" = yes ]; then
    ca=$TMP/tls/ca.pem
    https=https://localhost:$((PORT + 1))/pub/data
    : >"$TMP/tls.log"
    TRUST=$ca AT=$https fetch_whole https-name
    for n in "${all[@]}"; do
        asked=$(grep -cE "^/pub/data/DataSt/$n [.r] [0-9]+\$" "$TMP/tls.log")
        check "$n asked for $asked times, not once" test "$asked" = 1
    done
    # Every connection after the index's resumes the session the index's
    # connection was given: a handshake in full per connection would cost
    # the server a signature each. (nginx logs each request of a kept
    # connection with its connection's handshake.)
    first=$(head -n 1 "$TMP/tls.log" | cut -d' ' -f3)
    full=$(awk -v first="$first" '$3 != first && $2 != "r" { print $3 }' "$TMP/tls.log" | sort -u | wc -l)
    conns=$(cut -d' ' -f3 "$TMP/tls.log" | sort -u | wc -l)
    check "$full of the $((conns - 1)) connections after the index's made a full handshake" test "$full" = 0
    finish_case "over HTTPS from localhost, under a path prefix: every file whole, asked once, sessions resumed" \
        "$RUNS/https-name"

    if [ "$six" = yes ]; then
        TRUST=$ca AT="https://[::1]:$((PORT + 1))/pub/data" fetch_whole https-six
        finish_case "over HTTPS from [::1], its address checked against the certificate: every file whole" \
            "$RUNS/https-six"
    else
        skip_case "over HTTPS from [::1]" "$no_six"
    fi

    AT=$https run_tool untrusted DataSt
    refused untrusted
    finish_case "a chain from a CA nobody trusts: status 3, \"certificate\", nothing kept" "$RUNS/untrusted"

    TRUST=$ca AT=https://localhost:$((PORT + 2))/pub/data run_tool other-name DataSt
    refused other-name
    finish_case "a trusted certificate for another name: status 3, \"certificate\", nothing kept" \
        "$RUNS/other-name"

    # old.fits was last changed hours ago, so its start is kept and only the
    # rest is asked for.
    # The run may have split the file over several connections: the rerun,
    # on one connection, asks for each range missing once, and only for those.
    TRUST=$ca AT=$https stop_midway https-resume -old.fits old.fits
    read -r _ rest < <(held_of "$RUNS/https-resume/old.fits.plumfetch-part" "$(stat -c %s "$rewrite/old.fits")")
    line=$(resuming_line "$RUNS/https-resume/old.fits.plumfetch-part" "$(stat -c %s "$rewrite/old.fits")")
    check "no part file of old.fits with some of it" test "$rest" -lt "$(stat -c %s "$rewrite/old.fits")"
    check "nginx never logged the cut request" logged '"GET /pub/data/ReWrit/old.fits HTTP/1.1" 200 '
    before=$(access_count)
    TRUST=$ca AT=$https CONNECTIONS=1 run_tool https-resume ReWrit -old.fits
    status_is 0
    holds_exactly "$RUNS/https-resume" ReWrit old.fits
    check "no \"$line\" line" grep -qxF "$line" "$RUNS/https-resume.out"
    asked=$(tail -n +$((before + 1)) "$TMP/access.log" | grep -F 'ReWrit/old.fits')
    check "the rerun asked for old.fits whole: [$asked]" lacks -F '" 200 ' <<<"$asked"
    sent=$(awk '{s += $10} END {print s + 0}' <<<"$asked")
    check "nginx sent $sent bytes of old.fits, not the $rest missing" test "$sent" = "$rest"
    finish_case "over HTTPS, a run killed midway is continued: only the rest is sent, the file whole" \
        "$RUNS/https-resume"
else
    skip_case "the HTTPS cases" "no openssl command or no ssl module in nginx"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
