#!/usr/bin/env bash
# End-to-end runs of the tool over HTTP/2: against a scripted server
# (tests/support/h2_server.py, on the h2 package of /usr/bin/python3) that
# offers only "h2" by ALPN and serves generated data sets with the fault of
# each case, and against a real nginx with http2 on, one that counts streams
# against limit_conn among them. Beside them, what must not change: HTTPS to
# a server that offers only http/1.1, and plain HTTP, byte for byte.
#
# Usage: h2_test.sh TOOL SRCDIR
#   TOOL   the test build of the tool (it reads PLUMFETCH_ARCHIVE)
#   SRCDIR the source tree (for scripts/make-dataset and the server)
# Exits 77 (skipped) when nginx is missing or /usr/bin/python3 cannot import
# h2, 1 when a case failed. Servers, logs and runs live in a temporary folder;
# set PLUMFETCH_E2E_KEEP=1 to keep it for a look afterwards.
. "$(dirname "$(readlink -f "$0")")/nginx_common.sh" plumfetch-h2 "$@"

# Debian's python3-h2 is installed for the system's python, which a python3
# earlier on PATH (pyenv, a virtualenv) may not see.
PY=/usr/bin/python3
if ! "$PY" -c 'import h2' 2>/dev/null; then
    echo "skipped: $PY cannot import h2 (python3-h2)"
    exit 77
fi
H2_SERVER=$SRC/tests/support/h2_server.py
UA='Mozilla/4.0 (compatible; webhaul 1.93)'

h2_pid=
stop_h2() {
    if [ -n "$h2_pid" ]; then
        kill -TERM "$h2_pid" 2>/dev/null
        wait "$h2_pid" 2>/dev/null
        h2_pid=
    fi
}
trap 'stop_h2; cleanup' EXIT

names_of() { mapfile -t NAMES <"$ARCHIVE/$1/index.txt"; } # SET: its index lines, into NAMES
last_modified() { date -u -r "$ARCHIVE/$1" '+%a, %d %b %Y %H:%M:%S GMT'; } # SET/NAME

# Prints the result line; on a failure also what a first run of the case
# printed (RUN.first.err) and the end of LOG, a server's.
finish() { # NAME RUN [LOG]
    local before=$failed
    finish_case "$1" "$2"
    [ "$failed" != "$before" ] || return 0
    [ -s "$2.first.err" ] && tr '\r' '\n' <"$2.first.err" | sed '/^ *$/d; s/^/#   first run: /' | head -n 10
    [ -s "${3:-}" ] && cut -c1-200 "$3" | tail -n 15 | sed 's/^/#   server: /'
    return 0
}
# Keeps the output of run NAME's first run apart, the folder for a second.
first_run_done() { mv "$RUNS/$1.out" "$RUNS/$1.first.out"; mv "$RUNS/$1.err" "$RUNS/$1.first.err"; } # NAME

# The command that runs the tool, into TOOL_CMD: on the archive AT, trusting
# the test CA alone, no proxy, silence ended after STALL seconds (20 unless
# set) and the run after LIMIT (60 unless set), so that a case that hangs
# fails in a minute at most, not at the test's time-out; CONNS, when set, is
# its PLUMFETCH_CONNECTIONS.
tool_cmd() {
    local v
    TOOL_CMD=(timeout "${LIMIT:-60}" env -u SSL_CERT_DIR -u PLUMFETCH_CONNECTIONS)
    for v in http_proxy https_proxy HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY; do
        TOOL_CMD+=(-u "$v")
    done
    TOOL_CMD+=("SSL_CERT_FILE=$TMP/tls/ca.pem" "PLUMFETCH_ARCHIVE=$AT" "PLUMFETCH_STALL=${STALL:-20}")
    [ -z "${CONNS:-}" ] || TOOL_CMD+=("PLUMFETCH_CONNECTIONS=$CONNS")
    TOOL_CMD+=("$TOOL")
}

# ---------------------------------------------------------------- the scripted server

# Starts the scripted server with FLAGS, logging to TMP/NAME.log (LOG), on a
# port the kernel picks; ready once it has written that port (H2_PORT). AT
# becomes its HTTPS URL, or http:// with --plain.
start_h2() { # NAME FLAGS...
    local name=$1 deadline
    shift
    stop_h2
    LOG=$TMP/$name.log
    rm -f "$TMP/h2.port"
    "$PY" "$H2_SERVER" --root "$ARCHIVE" --cert "$TMP/tls/good.pem" --key "$TMP/tls/good.key" \
        --port-file "$TMP/h2.port" --log "$LOG" "$@" </dev/null >>"$TMP/h2.stderr" 2>&1 &
    h2_pid=$!
    # The bound is only for a server that hangs or dies.
    deadline=$((SECONDS + 60))
    until [ -s "$TMP/h2.port" ]; do
        if ! kill -0 "$h2_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
            why+=("the scripted server did not start: $(tail -n 3 "$TMP/h2.stderr" | tr '\n' ' ')")
            stop_h2
            return 1
        fi
        sleep 0.05
    done
    H2_PORT=$(cat "$TMP/h2.port")
    AT=https://127.0.0.1:$H2_PORT
    case " $* " in *" --plain "*) AT=http://127.0.0.1:$H2_PORT ;; esac
    return 0
}

# The server's log lines of KIND (request, answer, refused, dropped, goaway,
# reset, short, silent, cut, peak, no-h2, error, hostile), from line FROM on.
events() { tail -n +"${2:-1}" "$LOG" | awk -F'\t' -v k="$1" '$1 == k'; } # KIND [FROM]
asked_count() { events request | awk -F'\t' -v p="$1" '$4 == p' | wc -l; } # PATH
log_length() { wc -l <"$LOG"; }

# What every run against the scripted server must show: h2 picked, the
# protocol kept, the index asked first, and every request with the headers
# the tool sends (a range and its if-range only together). False when no
# request came over HTTP/2, so that the case's later checks are left out.
served_over_h2() { # SET
    local kind c s path h rest first bad=0
    if [ -z "$(events request)" ]; then
        why+=("no request came over HTTP/2 (ALPN picked: [$(events no-h2 | cut -f3 | sort -u | paste -sd, -)])")
        return 1
    fi
    check "the server saw the protocol broken: $(events error | cut -f3 | head -n 1)" test -z "$(events error)"
    first=$(events request | head -n 1 | cut -f4)
    check "the first request was for [$first], not the index" test "$first" = "/$1/index.txt"
    while IFS=$'\t' read -r kind c s path h; do
        [ "$kind" = request ] || continue
        rest=${h#":authority: 127.0.0.1:$H2_PORT|:method: GET|:path: $path|:scheme: https|accept-encoding: identity|"}
        if ! [[ $rest =~ ^(if-range:\ [^|]+\|range:\ bytes=[0-9]+-[0-9]*\|)?user-agent:\ (.*)$ ]] ||
            [ "${BASH_REMATCH[2]}" != "$UA" ]; then
            why+=("stream $s of connection $c was asked with [$h]")
            bad=$((bad + 1))
            [ "$bad" -lt 3 ] || break
        fi
    done <"$LOG"
}

# The checks some cases add.
one_connection() {
    local conns peak
    conns=$(events request | cut -f2 | sort -u | wc -l)
    check "the requests came over $conns connections, not one" test "$conns" = 1
    peak=$(events peak | cut -f3 | sort -n | tail -n 1)
    check "at most ${peak:-0} streams were open at once" test "${peak:-0}" -ge 2
}
refused_asked_again() {
    local path
    check "the server refused no stream" test -n "$(events refused)"
    for path in $(events refused | cut -f4); do
        check "$path was refused and not asked again" test "$(asked_count "$path")" -ge 2
    done
}
dropped_asked_elsewhere() {
    local c s path
    check "the server sent no GOAWAY" test -n "$(events goaway)"
    while IFS=$'\t' read -r _ c s path; do
        check "$path, above the GOAWAY's last stream on connection $c, was not asked on another" \
            test -n "$(events request | awk -F'\t' -v c="$c" -v p="$path" '$2 != c && $4 == p')"
    done < <(events dropped)
}

# Checks that the requests for Resets/NAME after log line FROM ask for its
# rest with its Last-Modified: every one a range with if-range, the first
# byte asked the one the part file stopped at.
resumed_from() { # NAME FROM
    local h lowest=
    while IFS= read -r h; do
        if [[ $h != *"|if-range: $stamp|range: bytes="* ]]; then
            why+=("the rerun asked for $1 with [$h]")
            continue
        fi
        h=${h#*|range: bytes=}
        h=${h%%-*}
        [ -z "$lowest" ] || [ "$h" -lt "$lowest" ] && lowest=$h
    done < <(events request "$2" | awk -F'\t' -v p="/Resets/$1" '$4 == p {print $5}')
    check "the rerun's first byte asked of $1 was ${lowest:-none}, not $cut_at" test "$lowest" = "$cut_at"
}

# ---------------------------------------------------------------- setup

if [ ! -x "$TOOL" ]; then
    echo "not ok - tool $TOOL is built"
    echo "0 passed, 1 failed"
    exit 1
fi

make_dataset() { "$SRC/scripts/make-dataset" "$ARCHIVE" "$@" || { echo "not ok - generate data set $1"; exit 1; }; }
make_dataset DataSt
make_dataset Missng
missing=obj/10009789o.fits
rm -f "$ARCHIVE/Missng/$missing"
make_dataset Resets 256k 40k 6k    # the first, at its turn at once, crosses the first 65535-byte window
make_dataset BigSet 8m 4k
# A Last-Modified hours old vouches for the bytes a part file holds.
find "$ARCHIVE" -type f -exec touch -d '2 hours ago' {} +

make_certs
if [ "$tls" != yes ]; then
    skip_case "the HTTPS cases" "no openssl command or no ssl module in nginx"
fi

# ---------------------------------------------------------------- scripted HTTP/2 server: every file whole

# NAME | SET | SERVER FLAGS | CHECK the case adds
whole_rows=(
    "streams of one connection, several at once, the index first: each file whole|DataSt||one_connection"
    "the index refused (REFUSED_STREAM) is asked again: each file whole|DataSt|--refuse 1|refused_asked_again"
    "files refused (REFUSED_STREAM) are asked again: each file whole|DataSt|--refuse 2,5|refused_asked_again"
    "GOAWAY below open streams: those are asked again on a new connection, each file whole|DataSt|--goaway 4|dropped_asked_elsewhere"
    "SETTINGS_MAX_CONCURRENT_STREAMS 2 kept: each file whole|DataSt|--max-streams 2|"
    "flow control: 8 MiB through the windows the tool opens, whole|BigSet||"
)
if [ "$tls" = yes ]; then
    i=0
    for row in "${whole_rows[@]}"; do
        IFS='|' read -r name magic flags extra <<<"$row"
        i=$((i + 1))
        # shellcheck disable=SC2086  # the flags are words
        if start_h2 "whole$i" $flags; then
            run_tool "whole$i" "$magic"
            status_is 0
            names_of "$magic"
            holds_exactly "$RUNS/whole$i" "$magic" "${NAMES[@]}"
            served_over_h2 "$magic" && [ -n "$extra" ] && "$extra"
        fi
        finish "over HTTP/2, $name" "$RUNS/whole$i" "$LOG"
    done
fi

# ---------------------------------------------------------------- scripted HTTP/2 server: failures

# A file at its turn (the first of Resets) broken off after 100000 bytes:
# status 3, its part file kept with its record, and the same command run
# again asks for the rest of it from there with the file's Last-Modified,
# and ends 0. (When pieces of the file were under way too, the part file
# holds some of them, and only what it lacks is asked, in ranges.)
cut_at=100000
names_of Resets
first=${NAMES[0]}
stamp=$(last_modified "Resets/$first")
# NAME | SERVER FLAGS | MESSAGE the first run prints
resume_rows=(
    "a stream reset (INTERNAL_ERROR) mid-body|--reset $first:$cut_at|stream reset by the server (INTERNAL_ERROR)"
    "a stream reset (CANCEL) mid-body|--reset $first:$cut_at:CANCEL|stream reset by the server (CANCEL)"
    "a body shorter than its content-length|--short $first:$cut_at|"
)
if [ "$tls" = yes ]; then
    i=0
    for row in "${resume_rows[@]}"; do
        IFS='|' read -r name flags message <<<"$row"
        i=$((i + 1))
        # shellcheck disable=SC2086
        if start_h2 "resume$i" $flags; then
            run_tool "resume$i" Resets
            status_is 3
            [ -n "$message" ] && check "no \"$message\" message" grep -qF "$message" "$RUNS/resume$i.err"
            first_run_done "resume$i"
            if served_over_h2 Resets; then
                check "no part file of $first" test -f "$RUNS/resume$i/$first.plumfetch-part"
                check "the server's fault did not strike" test -n "$(events reset)$(events short)"
                mark=$(($(log_length) + 1))
                run_tool "resume$i" Resets
                status_is 0
                holds_exactly "$RUNS/resume$i" Resets "${NAMES[@]}"
                check "no \"Resuming at byte $cut_at\" line" \
                    grep -qxE "Resuming at byte $cut_at( \([0-9]+ of [0-9]+ bytes held\))?" "$RUNS/resume$i.out"
                resumed_from "$first" "$mark"
            fi
        fi
        finish "over HTTP/2, $name at its turn: status 3, the part file kept; the rerun resumes it" \
            "$RUNS/resume$i" "$LOG"
    done

    # A file at its turn whose answer stops after its headers.
    if start_h2 stall --silent obj/10009788o.fits; then
        STALL=2 run_tool stall DataSt
        status_is 3
        check "no \"no data from 127.0.0.1:$H2_PORT for 2 seconds\"" \
            grep -qF "no data from 127.0.0.1:$H2_PORT for 2 seconds" "$RUNS/stall.err"
        served_over_h2 DataSt && check "the server never held an answer back" test -n "$(events silent)"
    fi
    finish "over HTTP/2, headers then no DATA, PLUMFETCH_STALL=2: status 3, \"no data ... for 2 seconds\"" \
        "$RUNS/stall" "$LOG"

    if start_h2 missing; then
        run_tool missing Missng
        status_is 4
        names_of Missng
        present=()
        for n in "${NAMES[@]}"; do [ "$n" = "$missing" ] || present+=("$n"); done
        holds_exactly "$RUNS/missing" Missng "${present[@]}"
        served_over_h2 Missng && check "the server did not answer 404" test -n "$(events answer | awk -F'\t' '$5 == 404')"
    fi
    finish "over HTTP/2, a 404 for one file: status 4, nothing of it kept, the others whole" \
        "$RUNS/missing" "$LOG"

    # The TCP connection closed once the fourth request's answer has begun.
    if start_h2 closed --close-after 4; then
        run_tool closed DataSt
        check "the first run ended with status $STATUS, not 0 or 3" test "$STATUS" = 0 -o "$STATUS" = 3
        first_run_done closed
        if served_over_h2 DataSt; then
            check "the server never closed a connection under way" test -n "$(events cut)"
            run_tool closed DataSt
            status_is 0
            names_of DataSt
            holds_exactly "$RUNS/closed" DataSt "${NAMES[@]}"
        fi
    fi
    finish "over HTTP/2, the connection lost with streams under way: status 0 or 3, the rerun makes each file whole" \
        "$RUNS/closed" "$LOG"
fi
stop_h2

# ---------------------------------------------------------------- scripted HTTP/2 server: hostile

# Every file's stream turned away or broken, every time, by a server that
# answers the index alone: the run ends by itself (long before
# PLUMFETCH_STALL) with the status one connection at a time would give,
# having asked a few times a file, with the message that says what the
# server did, and publishes nothing that is not the server's file.
few_requests=40
published_whole() { # DIR SET: every data file published equals the server's
    local n
    while IFS= read -r n; do
        case $n in index.txt | *.plumfetch-part) continue ;; esac
        cmp -s "$1/$n" "$ARCHIVE/$2/$n" || why+=("published $n differs from the server's")
    done < <(files_in "$1")
}
asked_few() {
    local n
    n=$(events request | wc -l)
    check "$n requests for a data set of ${#NAMES[@]} files, more than $few_requests" test "$n" -le "$few_requests"
}
# NAME | SERVER FLAGS | STATUS | MESSAGE on standard error
hostile_rows=(
    "every file's stream refused (REFUSED_STREAM)|--hostile refuse|3|stream reset by the server (REFUSED_STREAM)"
    "every file's stream reset (INTERNAL_ERROR) before its head|--hostile reset|3|stream reset by the server (INTERNAL_ERROR)"
    "every file answered 503|--hostile 503|4|Header return val \"503\""
    "every file answered 429|--hostile 429|4|Header return val \"429\""
    "every file's head with two :status|--hostile two-status|3|answer broke HTTP/2"
    "every file's head without :status|--hostile no-status|3|answer broke HTTP/2"
    "every file's head with an upper-case field name|--hostile upper-case|3|answer broke HTTP/2"
    "every file's head with transfer-encoding|--hostile transfer-encoding|3|answer broke HTTP/2"
)
names_of DataSt
if [ "$tls" = yes ]; then
    i=0
    for conns in 1 ""; do
        for row in "${hostile_rows[@]}"; do
            IFS='|' read -r name flags want message <<<"$row"
            i=$((i + 1))
            # shellcheck disable=SC2086
            if start_h2 "hostile$i" $flags; then
                CONNS=$conns STALL=60 LIMIT=40 run_tool "hostile$i" DataSt
                status_is "$want"
                check "no \"$message\" message" grep -qF "$message" "$RUNS/hostile$i.err"
                check "a stream's failure read as a failed read" lacks -F "network read error" "$RUNS/hostile$i.err"
                published_whole "$RUNS/hostile$i" DataSt
                served_over_h2 DataSt && asked_few
                check "the server was not hostile" test -n "$(events hostile)"
            fi
            finish "over HTTP/2 at ${conns:-the default} connections, $name: status $want, \"$message\", a few requests" \
                "$RUNS/hostile$i" "$LOG"
        done
    done

    # A GOAWAY whose last stream is below the first file's, half answered:
    # that file is asked again for the rest on a new connection, from the
    # bytes its part file holds, and every file ends whole.
    names_of Resets
    i=0
    for conns in 1 ""; do
        i=$((i + 1))
        if start_h2 "goawaymid$i" --goaway-mid "$first:$cut_at"; then
            CONNS=$conns STALL=60 LIMIT=40 run_tool "goawaymid$i" Resets
            status_is 0
            holds_exactly "$RUNS/goawaymid$i" Resets "${NAMES[@]}"
            if served_over_h2 Resets; then
                dropped_asked_elsewhere
                asked_few
                mark=$(grep -n "^goaway"$'\t' "$LOG" | head -n 1 | cut -d: -f1)
                later=$(events request "${mark:-1}" | awk -F'\t' -v p="/Resets/$first" '$4 == p {print $5}')
                check "$first was not asked again after the GOAWAY" test -n "$later"
                check "$first was asked again whole, not for the rest: [$(one_line "$later")]" \
                    lacks -vF "|if-range: $stamp|range: bytes=" <<<"$later"
            fi
        fi
        finish "over HTTP/2 at ${conns:-the default} connections, a GOAWAY below a half-answered stream: it is resumed, each file whole" \
            "$RUNS/goawaymid$i" "$LOG"
    done
fi
stop_h2

# ---------------------------------------------------------------- plain HTTP, unchanged

# Each request alone on its connection, in the bytes it always had: the
# server writes each connection's bytes to RAW/conn-N. A file split over
# connections asks its ranges with Range and If-Range after those lines.
raw=$TMP/raw
mkdir -p "$raw"
if start_h2 plain --plain --raw "$raw"; then
    run_tool plain DataSt
    status_is 0
    names_of DataSt
    holds_exactly "$RUNS/plain" DataSt "${NAMES[@]}"
    head="Accept-Encoding: identity"$'\r\n'"Connection: close"$'\r\n'"Host: 127.0.0.1:$H2_PORT"$'\r\n'"User-Agent: $UA"$'\r\n'
    declare -A whole_asks=()
    range_lines=$'^Range: bytes=[0-9]+-[0-9]*\r\nIf-Range: [^\r]+\r\n\r\n$'
    for f in "$raw"/conn-*; do
        [ -f "$f" ] || continue
        IFS= read -r -d '' bytes <"$f"
        path=${bytes#GET }
        path=${path%% *}
        rest=${bytes#"GET $path HTTP/1.1"$'\r\n'"$head"}
        if [ "$rest" = $'\r\n' ]; then
            whole_asks[$path]=$((${whole_asks[$path]:-0} + 1))
        elif ! [[ $rest =~ $range_lines ]]; then
            why+=("connection ${f##*-} sent [$(printf '%q' "$bytes")]")
        fi
    done
    for n in index.txt "${NAMES[@]}"; do
        check "/DataSt/$n asked whole ${whole_asks[/DataSt/$n]:-0} times, not once" test "${whole_asks[/DataSt/$n]:-0}" = 1
    done
fi
finish "plain HTTP unchanged: one HTTP/1.1 request per connection, byte for byte, each file whole" \
    "$RUNS/plain" "$LOG"
stop_h2

# ---------------------------------------------------------------- nginx

[ "$tls" = yes ] || { echo "$passed passed, $failed failed"; [ "$failed" = 0 ]; exit; }

nginx_h2=no
"$NGINX" -V 2>&1 | grep -q -- '--with-http_v2_module' && nginx_h2=yes

mapfile -t sizes < <(yes 4k | head -n 120)
make_dataset ManyFs "${sizes[@]}"
mapfile -t sizes < <(yes 64k | head -n 40)
make_dataset Limits "${sizes[@]}"

# HTTP/2 on PORT, HTTPS offering only http/1.1 on PORT+1, HTTP/2 with 16
# requests at once per address on PORT+2 (nginx counts streams; 256 KB/s
# a request keeps them open long enough to meet it). Each line of the log:
# port, protocol, connection number, status, path.
write_conf() { # PORT
    {
        nginx_conf_head 512
        cat <<EOF
http {
    log_format proto "\$server_port \$server_protocol \$connection \$status \$request_uri";
    access_log $TMP/access.log proto;
$(temp_path_lines)
    default_type application/octet-stream;
    ssl_certificate $TMP/tls/good.pem;
    ssl_certificate_key $TMP/tls/good.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    limit_conn_zone \$binary_remote_addr zone=peraddr:1m;
    server {
        listen 127.0.0.1:$(($1 + 1)) ssl;
        root $ARCHIVE;
    }
EOF
        if [ "$nginx_h2" = yes ]; then
            cat <<EOF
    server {
        listen 127.0.0.1:$1 ssl http2;
        root $ARCHIVE;
    }
    server {
        listen 127.0.0.1:$(($1 + 2)) ssl http2;
        root $ARCHIVE;
        limit_conn peraddr 16;
        limit_rate 256k;
    }
EOF
        fi
        echo "}"
    } >"$TMP/nginx.conf"
}

start_nginx_or_end 3
echo "# nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') on 127.0.0.1:$PORT-$((PORT + 2))"

lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
# The log lines of port P after line MARK, once nginx has logged at least N
# (it logs a request when it has ended); the bound is for lines that never come.
served() { # MARK P N
    local deadline=$((SECONDS + 30))
    until [ "$(tail -n +$(($1 + 1)) "$TMP/access.log" | grep -c "^$2 ")" -ge "$3" ] || [ "$SECONDS" -ge "$deadline" ]; do
        sleep 0.05
    done
    tail -n +$(($1 + 1)) "$TMP/access.log" | grep "^$2 "
}

few_connections() { # SERVED FILES
    local conns
    conns=$(cut -d' ' -f3 <<<"$1" | sort -u | wc -l)
    check "$conns connections for $2 files, not a tenth or fewer" test $((conns * 10)) -le "$2"
}
kept_alive() { # SERVED FILES
    local conns
    conns=$(cut -d' ' -f3 <<<"$1" | sort -u | wc -l)
    check "$conns connections for $2 files: none carried a second request" test "$conns" -lt "$2"
}

# NAME | PORT OFFSET | SET | PROTOCOL nginx logs | CHECK the case adds
nginx_rows=(
    "nginx over HTTP/2: many files as streams of few connections, each whole|0|ManyFs|HTTP/2.0|few_connections"
    "nginx offering only http/1.1 by ALPN: connections kept for the next request, each file whole|1|ManyFs|HTTP/1.1|kept_alive"
    "nginx over HTTP/2 with limit_conn 16, which counts streams: each file whole|2|Limits|HTTP/2.0|"
)
for row in "${nginx_rows[@]}"; do
    IFS='|' read -r name offset magic protocol extra <<<"$row"
    if [ "$nginx_h2" = no ] && [ "$protocol" = HTTP/2.0 ]; then
        skip_case "$name" "nginx built without http2"
        continue
    fi
    port=$((PORT + offset))
    mark=$(lines_of "$TMP/access.log")
    AT=https://127.0.0.1:$port run_tool "nginx$offset" "$magic"
    status_is 0
    names_of "$magic"
    holds_exactly "$RUNS/nginx$offset" "$magic" "${NAMES[@]}"
    log=$(served "$mark" "$port" $((${#NAMES[@]} + 1)))
    others=$(grep -v " $protocol " <<<"$log" | head -n 3)
    check "nginx served over another protocol than $protocol: [$(one_line "$others")]" test -z "$others"
    [ -n "$extra" ] && "$extra" "$log" "${#NAMES[@]}"
    [ "$offset" = 2 ] && echo "# nginx turned $(grep -c ' 503 ' <<<"$log") streams away with 503"
    finish "$name" "$RUNS/nginx$offset"
done

# What a run prints without -v is what it printed over HTTP/1.1: the runs
# above of one data set from nginx over HTTP/2 and over HTTP/1.1 alike.
if [ "$nginx_h2" = yes ]; then
    check "the run from port $PORT was not over HTTP/2" grep -q "^$PORT HTTP/2.0 " "$TMP/access.log"
    for stream in out err; do
        check "its standard $stream differs from the HTTP/1.1 run's" \
            cmp -s <(sed "s|127.0.0.1:$PORT/|ARCHIVE/|g" "$RUNS/nginx0.$stream") \
            <(sed "s|127.0.0.1:$((PORT + 1))/|ARCHIVE/|g" "$RUNS/nginx1.$stream")
    done
    finish "without -v a run over HTTP/2 prints what one over HTTP/1.1 prints" "$RUNS/nginx0"
else
    skip_case "without -v a run over HTTP/2 prints what one over HTTP/1.1 prints" "nginx built without http2"
fi

# At -v -v each HTTPS transfer names its protocol, once its connection is
# ready. PORT OFFSET | PROTOCOL named | the other
verbose_rows=("0|HTTP/2|HTTP/1.1" "1|HTTP/1.1|HTTP/2")
names_of DataSt
for row in "${verbose_rows[@]}"; do
    IFS='|' read -r offset want other <<<"$row"
    name="at -v -v each transfer from nginx says \"Protocol: $want\""
    if [ "$nginx_h2" = no ] && [ "$want" = HTTP/2 ]; then
        skip_case "$name" "nginx built without http2"
        continue
    fi
    AT=https://127.0.0.1:$((PORT + offset)) run_tool "verbose$offset" DataSt -v -v
    status_is 0
    said=$(tr '\r' '\n' <"$RUNS/verbose$offset.err" | sed 's/[[:space:]]*$//')
    count=$(grep -cxF "Protocol: $want" <<<"$said")
    check "\"Protocol: $want\" $count times for $((${#NAMES[@]} + 1)) transfers" test "$count" -ge $((${#NAMES[@]} + 1))
    check "\"Protocol: $other\" said" lacks -xF "Protocol: $other" <<<"$said"
    finish "$name" "$RUNS/verbose$offset"
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
