#!/usr/bin/env bash
# End-to-end runs of the tool through a real HTTP proxy, tinyproxy, to a
# real nginx: a plain-HTTP archive asked with absolute URLs, an HTTPS
# archive through CONNECT tunnels, a big file split over connections and
# resumed after SIGTERM, the proxy variables a run reads and no_proxy's
# bypass, and the ways a proxy fails a run (down, CONNECT refused,
# authentication asked for or a wrong password refused) with the password
# given in the URL kept out of everything the tool writes.
#
# Usage: proxy_test.sh TOOL SRCDIR
#   TOOL   the test build of the tool (it reads PLUMFETCH_ARCHIVE)
#   SRCDIR the source tree (for scripts/make-dataset)
# Exits 77 (skipped) when nginx or tinyproxy is missing, 1 when a case failed.
# nginx and the three tinyproxy instances (open; Basic authentication;
# CONNECT to port 443 only) keep their configuration, logs and pid files in
# the temporary folder. Set PLUMFETCH_E2E_KEEP=1 to keep it afterwards.
. "$(dirname "$(readlink -f "$0")")/nginx_common.sh" plumfetch-proxy "$@"

TINYPROXY=$(command -v tinyproxy 2>/dev/null || true)
[ -n "$TINYPROXY" ] || { [ -x /usr/sbin/tinyproxy ] && TINYPROXY=/usr/sbin/tinyproxy; }
if [ -z "$TINYPROXY" ]; then
    echo "skipped: no tinyproxy installed"
    exit 77
fi

# The proxies and a run under way go before nginx and the temporary folder.
proxy_pids=() tool_pid=
stop_proxies() {
    local pid
    if [ -n "$tool_pid" ]; then
        kill -KILL "$tool_pid" 2>/dev/null
        wait "$tool_pid" 2>/dev/null
        tool_pid=
    fi
    # All told at once: each takes a second or so to bring its threads down.
    for pid in "${proxy_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${proxy_pids[@]}"; do wait "$pid" 2>/dev/null; done
    proxy_pids=()
}
trap 'stop_proxies; cleanup' EXIT


# ---------------------------------------------------------------- logs

lines_of() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
since() { tail -n +$(($2 + 1)) "$1" 2>/dev/null; } # LOG MARK: the lines after line MARK

# The request lines a tinyproxy logged after line MARK of its log, as
#   CONNECT   Dec 18 03:15:32.664 [6326]: Request (file descriptor 5): GET http://... HTTP/1.1
requests() { since "$1" "$2" | sed -n 's/^CONNECT .*: Request (file descriptor [0-9]*): //p'; } # LOG MARK

# nginx logs a request once it has ended (a cut one once it noticed the
# close): waits until its log holds N lines matching PATTERN after line
# MARK. The deadline is only for lines that never come.
await_served() { # MARK PATTERN N
    local deadline=$((SECONDS + 30))
    until [ "$(since "$TMP/access.log" "$1" | grep -c -- "$2")" -ge "$3" ]; do
        [ "$SECONDS" -lt "$deadline" ] || return 0
        sleep 0.05
    done
}

# ---------------------------------------------------------------- servers

# nginx: plain HTTP on PORT (BigOne held to 2 MB/s a connection, so that a
# run splits it and can be stopped midway), HTTPS on PORT+1 (certificate
# for localhost and 127.0.0.1) and PORT+2 (one for another name). Each line
# of its log: port, path, status, connection number, and the headers a
# proxy adds (Via) or keeps to itself (Proxy-Authorization); Via last, as
# it holds blanks.
write_conf() { # PORT
    local port
    {
        nginx_conf_head 256
        cat <<EOF
http {
    log_format proxied "\$server_port \$request_uri \$status \$connection range=\$http_range pa=\$http_proxy_authorization via=\$http_via";
    access_log $TMP/access.log proxied;
$(temp_path_lines)
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$1;
        root $ARCHIVE;
        location /BigOne/ { limit_rate 2m; }
    }
EOF
        if [ "$tls" = yes ]; then
            port=$(($1 + 1))
            for cert in good other-name; do
                echo "    server {"
                echo "        listen 127.0.0.1:$port ssl;"
                echo "        ssl_certificate $TMP/tls/$cert.pem;"
                echo "        ssl_certificate_key $TMP/tls/$cert.key;"
                echo "        ssl_protocols TLSv1.2 TLSv1.3;"
                echo "        root $ARCHIVE;"
                echo "    }"
                port=$((port + 1))
            done
        fi
        echo "}"
    } >"$TMP/nginx.conf"
}

# Starts a tinyproxy of its own in the foreground on a free loopback port,
# with $TMP/NAME.conf (the common lines, then LINES) and its log
# $TMP/NAME.log; sets PROXY_PORT. No User line: run as root it warns and
# stays root, and so can write its log in the private temporary folder.
start_proxy() { # NAME [LINE...]
    local name=$1 try port pid deadline
    shift
    for try in 1 2 3 4 5 6 7 8 9 10; do
        port=$((20000 + (RANDOM * 11 + $$ + try * 53) % 40000))
        port_busy "$port" && continue
        printf '%s\n' "Port $port" "Listen 127.0.0.1" "Allow 127.0.0.1" "Timeout 60" \
            "MaxClients 100" "LogLevel Info" "LogFile \"$TMP/$name.log\"" \
            "PidFile \"$TMP/$name.pid\"" "$@" >"$TMP/$name.conf"
        "$TINYPROXY" -d -c "$TMP/$name.conf" </dev/null >>"$TMP/$name.stderr" 2>&1 &
        pid=$!
        # Ready once it logs its main loop; it exits at once (status 71) when
        # the port was taken meanwhile.
        deadline=$((SECONDS + 30))
        while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
            if grep -q 'Accepting connections' "$TMP/$name.log" 2>/dev/null; then
                proxy_pids+=("$pid")
                PROXY_PORT=$port
                return 0
            fi
            sleep 0.05
        done
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    return 1
}

# ---------------------------------------------------------------- runs

# The command that runs the tool, into TOOL_CMD: on the archive AT, with no
# proxy variable of the caller's but the settings in VARS, CONNECTIONS
# connections at most when set, trusting over HTTPS only the test CA.
tool_cmd() {
    local v
    TOOL_CMD=(env -u SSL_CERT_DIR)
    for v in http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY; do
        TOOL_CMD+=(-u "$v")
    done
    [ "$tls" = yes ] && TOOL_CMD+=("SSL_CERT_FILE=$TMP/tls/ca.pem")
    TOOL_CMD+=("PLUMFETCH_ARCHIVE=$AT" "${VARS[@]}")
    [ -n "${CONNECTIONS:-}" ] && TOOL_CMD+=("PLUMFETCH_CONNECTIONS=$CONNECTIONS")
    TOOL_CMD+=("$TOOL")
}


# -v -v names the proxy used, as host:port.
names_proxy() { # NAME PROXY-PORT
    check "no line at -v -v naming the proxy 127.0.0.1:$2" \
        grep -qi "proxy.*127\.0\.0\.1:$2\|127\.0\.0\.1:$2.*proxy" "$RUNS/$1.err"
}

# Checks that run NAME (DataSt, whole, at -v -v) went through the proxy on
# PROXY-PORT: over plain HTTP each URL asked of the proxy once, as an
# absolute URL, and every request nginx served carries the proxy's Via;
# over HTTPS the proxy asked only to CONNECT to the archive, at least once
# for each connection nginx took, and nothing of the proxy's inside the
# tunnel. MARKS are the proxy's and nginx's log lengths before the run.
went_through() { # NAME PROXY-NAME PROXY-PORT PROXY-MARK ACCESS-MARK
    local name=$1 asked served n count total
    asked=$(requests "$TMP/$2.log" "$4")
    names_proxy "$name" "$3"
    if [[ $AT == http://* ]]; then
        for n in index.txt "${all[@]}"; do
            count=$(grep -cxF "GET $AT/DataSt/$n HTTP/1.1" <<<"$asked")
            check "the proxy was asked for $n $count times, not once" test "$count" = 1
        done
        [ "$STATUS" = 0 ] && await_served "$5" "^$PORT /DataSt/" $((${#all[@]} + 1))
        served=$(since "$TMP/access.log" "$5" | grep "^$PORT /DataSt/")
        total=$(grep -c . <<<"$served")
        count=$(grep -c 'via=.*tinyproxy' <<<"$served")
        check "nginx served $total requests, $count with the proxy's Via" test "$count" = "$total"
    else
        local tunnels connections port=${AT##*:}
        tunnels=$(grep -cxE "CONNECT (localhost|127\.0\.0\.1):$port HTTP/1\.1" <<<"$asked")
        check "the proxy was asked for more than CONNECTs to the archive: [$(one_line "$asked")]" \
            test "$tunnels" = "$(grep -c . <<<"$asked")"
        [ "$STATUS" = 0 ] && await_served "$5" "^$port /DataSt/" $((${#all[@]} + 1))
        served=$(since "$TMP/access.log" "$5" | grep "^$port /DataSt/")
        for n in index.txt "${all[@]}"; do
            count=$(grep -c "^$port /DataSt/$n " <<<"$served")
            check "nginx served $n $count times, not once" test "$count" = 1
        done
        connections=$(awk '{print $4}' <<<"$served" | sort -u | grep -c .)
        check "nginx took $connections connections, the proxy tunnelled $tunnels" \
            test "$tunnels" -ge "$connections" -a "$tunnels" -gt 0
        check "Proxy-Authorization or Via reached nginx inside the tunnel" \
            test -z "$(grep -v 'pa=- via=-$' <<<"$served")"
    fi
}

# ---------------------------------------------------------------- setup

if [ ! -x "$TOOL" ]; then
    echo "not ok - tool $TOOL is built"
    echo "0 passed, 1 failed"
    exit 1
fi

"$SRC/scripts/make-dataset" "$ARCHIVE" DataSt >/dev/null ||
    { echo "not ok - generate the archive"; echo "0 passed, 1 failed"; exit 1; }
mapfile -t all <"$ARCHIVE/DataSt/index.txt"
# A file big enough to be split, its date old enough to vouch for a part
# of it (see README "Resuming").
mkdir -p "$ARCHIVE/BigOne"
echo big.fits >"$ARCHIVE/BigOne/index.txt"
head -c 33554432 /dev/urandom >"$ARCHIVE/BigOne/big.fits"
touch -d '2 hours ago' "$ARCHIVE/BigOne/big.fits"

make_certs

start_nginx_or_end 3
for proxy in "plain" "auth BasicAuth user secret" "narrow ConnectPort 443"; do
    read -r name line <<<"$proxy"
    if ! start_proxy "$name" ${line:+"$line"}; then
        echo "not ok - tinyproxy ($name) starts on a loopback port"
        sed 's/^/#   /' "$TMP/$name.stderr" "$TMP/$name.log" 2>/dev/null | tail -n 20
        echo "0 passed, 1 failed"
        exit 1
    fi
    printf -v "${name^^}" %s "$PROXY_PORT"
done
# A port nothing listens on, for a proxy that is down.
for try in $(seq 1 20); do
    DEAD=$((20000 + (RANDOM * 13 + try * 71) % 40000))
    port_busy "$DEAD" || break
done
echo "# nginx on 127.0.0.1:$PORT; tinyproxy $("$TINYPROXY" -v 2>&1 | sed 's/.* //') open on $PLAIN, with authentication on $AUTH, CONNECT to 443 only on $NARROW; nothing on $DEAD"

plain_at=http://127.0.0.1:$PORT
tls_at=https://localhost:$((PORT + 1))
no_tls="no openssl command or no ssl module in nginx"

# ---------------------------------------------------------------- through the proxy

for at in "$plain_at" "$tls_at"; do
    if [[ $at == https://* ]]; then
        var=https_proxy url=http://127.0.0.1:$PLAIN/
        [ "$tls" = yes ] || { skip_case "HTTPS archive through https_proxy" "$no_tls"; continue; }
    else
        var=http_proxy url=http://127.0.0.1:$PLAIN
    fi
    name=via-${at%%:*}
    VARS=("$var=$url")
    pmark=$(lines_of "$TMP/plain.log") amark=$(lines_of "$TMP/access.log")
    AT=$at run_tool "$name" DataSt -v -v
    status_is 0
    holds_exactly "$RUNS/$name" DataSt "${all[@]}"
    AT=$at went_through "$name" plain "$PLAIN" "$pmark" "$amark"
    finish_case "${at%%:*} archive through $var=$url: every file whole, every request through the proxy" "$RUNS/$name"
done

# ---------------------------------------------------------------- split and resumed

# A run of 4 connections on BigOne, stopped with SIGTERM once the proxy has
# been asked for big.fits twice (the file split) and its part file holds
# 2 MiB; a second run continues it, through the proxy too.
held() { # FILE: the bytes it holds, holes left out
    local blocks unit size
    read -r blocks unit size < <(stat -c '%b %B %s' "$1" 2>/dev/null || echo 0 0 0)
    echo $((blocks * unit < size ? blocks * unit : size))
}
big_asked="GET $plain_at/BigOne/big.fits HTTP/1.1"
part=$RUNS/resume/big.fits.plumfetch-part
VARS=("http_proxy=http://127.0.0.1:$PLAIN")
CONNECTIONS=4
AT=$plain_at tool_cmd
mkdir -p "$RUNS/resume"
pmark=$(lines_of "$TMP/plain.log") amark=$(lines_of "$TMP/access.log")
(cd "$RUNS/resume" && exec "${TOOL_CMD[@]}" BigOne </dev/null >"$RUNS/resume.out" 2>"$RUNS/resume.err") &
tool_pid=$!
reached=no deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$tool_pid" 2>/dev/null; do
    if [ "$(held "$part")" -ge 2097152 ] &&
        [ "$(requests "$TMP/plain.log" "$pmark" | grep -cxF "$big_asked")" -ge 2 ]; then
        reached=yes
        break
    fi
    sleep 0.02
done
kill -TERM "$tool_pid" 2>/dev/null
wait "$tool_pid"
STATUS=$?
tool_pid=
check "the part file never held 2 MiB with big.fits asked of the proxy twice" test "$reached" = yes
status_is 143
check "no part file after SIGTERM" test -s "$part"
asked=$(requests "$TMP/plain.log" "$pmark" | grep -cxF "$big_asked")
await_served "$amark" "^$PORT /BigOne/big.fits " "$asked"
served=$(since "$TMP/access.log" "$amark" | grep "^$PORT /BigOne/")
check "nginx served [$(one_line "$served")] without the proxy's Via" lacks -v 'via=.*tinyproxy' <<<"$served"
check "nginx was asked for no range of big.fits: [$(one_line "$served")]" grep -q ' 206 [0-9]* range=bytes=' <<<"$served"
finish_case "a big file split over 4 connections through the proxy, stopped by SIGTERM, keeps its part file" \
    "$RUNS/resume"

pmark=$(lines_of "$TMP/plain.log") amark=$(lines_of "$TMP/access.log")
AT=$plain_at run_tool resume BigOne
status_is 0
holds_exactly "$RUNS/resume" BigOne big.fits
check "no \"Resuming at byte\" line" grep -q '^Resuming at byte ' "$RUNS/resume.out"
check "the proxy was not asked for big.fits" grep -qxF "$big_asked" <(requests "$TMP/plain.log" "$pmark")
served=$(since "$TMP/access.log" "$amark" | grep "^$PORT /BigOne/big.fits ")
check "nginx served [$(one_line "$served")] without the proxy's Via" lacks -v 'via=.*tinyproxy' <<<"$served"
check "nginx served [$(one_line "$served")], not only ranges" lacks -v ' 206 [0-9]* range=bytes=' <<<"$served"
finish_case "the rerun continues big.fits through the proxy, asking only ranges" "$RUNS/resume"
unset CONNECTIONS

# ---------------------------------------------------------------- no proxy

# Each run has a proxy variable naming a port where nothing listens: a run
# that used it would fail, so status 0 says it went to the archive directly.
dead=http://127.0.0.1:$DEAD
direct=(
    "no_proxy names the archive's address|$plain_at|http_proxy=$dead no_proxy=127.0.0.1"
    "no_proxy=*|$plain_at|http_proxy=$dead no_proxy=*"
    "NO_PROXY, a list that names the archive|$tls_at|HTTPS_PROXY=$dead NO_PROXY=.example.org,localhost"
    "HTTP_PROXY is not read|$plain_at|HTTP_PROXY=$dead"
    "https_proxy is not used for an http archive|$plain_at|https_proxy=$dead"
    "http_proxy is not used for an https archive|$tls_at|http_proxy=$dead"
)
i=0
for row in "${direct[@]}"; do
    IFS='|' read -r what at vars <<<"$row"
    i=$((i + 1))
    if [[ $at == https://* ]] && [ "$tls" = no ]; then
        skip_case "$what" "$no_tls"
        continue
    fi
    read -ra VARS <<<"$vars"
    AT=$at run_tool "direct-$i" DataSt
    status_is 0
    holds_exactly "$RUNS/direct-$i" DataSt "${all[@]}"
    finish_case "$what ($vars): every file fetched directly" "$RUNS/direct-$i"
done

# ---------------------------------------------------------------- failures

# Status 3 and a message that names the proxy and what it said; and no
# request reached nginx, directly or otherwise.
failing=(
    "a proxy that is down, http archive|$plain_at|http_proxy=$dead|proxy 127.0.0.1:$DEAD|"
    "a proxy that is down, https archive|$tls_at|https_proxy=$dead/|proxy 127.0.0.1:$DEAD|"
    "no_proxy names other hosts only|$plain_at|http_proxy=$dead no_proxy=127.0.0.10,.example.org|proxy 127.0.0.1:$DEAD|"
    "CONNECT refused for the archive's port|$tls_at|HTTPS_PROXY=http://127.0.0.1:$NARROW|proxy 127.0.0.1:$NARROW|403"
    "CONNECT to a port nothing listens on|https://127.0.0.1:$DEAD|https_proxy=http://127.0.0.1:$PLAIN|proxy 127.0.0.1:$PLAIN|500"
    "authentication asked for, none given, https archive|$tls_at|https_proxy=http://127.0.0.1:$AUTH|proxy 127.0.0.1:$AUTH|407"
    "authentication asked for, none given, http archive|$plain_at|http_proxy=http://127.0.0.1:$AUTH|proxy 127.0.0.1:$AUTH|407"
    "a wrong password (tinyproxy answers 401), https archive|$tls_at|https_proxy=http://user:wrong@127.0.0.1:$AUTH|proxy 127.0.0.1:$AUTH|401"
    "a wrong password (tinyproxy answers 401), http archive|$plain_at|http_proxy=http://user:wrong@127.0.0.1:$AUTH|proxy 127.0.0.1:$AUTH refused the request|401"
    "a certificate for another name inside the tunnel|https://localhost:$((PORT + 2))|https_proxy=http://127.0.0.1:$PLAIN|certificate|"
)
i=0
for row in "${failing[@]}"; do
    IFS='|' read -r what at vars said code <<<"$row"
    i=$((i + 1))
    if [[ $at == https://* ]] && [ "$tls" = no ]; then
        skip_case "$what" "$no_tls"
        continue
    fi
    read -ra VARS <<<"$vars"
    VARS+=("PLUMFETCH_REPORT=$RUNS/failing-$i.report")
    amark=$(lines_of "$TMP/access.log")
    AT=$at run_tool "failing-$i" DataSt
    status_is 3
    check "no \"$said\" on stderr" grep -qF "$said" "$RUNS/failing-$i.err"
    # Only a proxy's failure of the moment (its 500 here) is worth a rerun.
    rerun=false
    [ "$code" = 500 ] && rerun=true
    check "the report does not say \"rerun\":$rerun" grep -qF "\"rerun\":$rerun,\"index_url\"" "$RUNS/failing-$i.report"
    [ -n "$code" ] && check "no \"$code\" on stderr" grep -qw "$code" "$RUNS/failing-$i.err"
    check "nginx served [$(one_line "$(since "$TMP/access.log" "$amark")")]" \
        test "$(lines_of "$TMP/access.log")" = "$amark"
    finish_case "$what ($vars): status 3, \"$said\"${code:+ and $code}" "$RUNS/failing-$i"
done

# The right credentials: the run goes through, and neither the password nor
# the Basic value made of it shows on stdout, stderr at -v -v or the report.
token=$(printf user:secret | base64)
for at in "$tls_at" "$plain_at"; do
    if [[ $at == https://* ]]; then
        [ "$tls" = yes ] || { skip_case "credentials for an https archive" "$no_tls"; continue; }
        VARS=("https_proxy=http://user:secret@127.0.0.1:$AUTH")
    else
        VARS=("http_proxy=http://user:secret@127.0.0.1:$AUTH/")
    fi
    name=auth-${at%%:*}
    VARS+=("PLUMFETCH_REPORT=$RUNS/$name.report")
    pmark=$(lines_of "$TMP/auth.log") amark=$(lines_of "$TMP/access.log")
    AT=$at run_tool "$name" DataSt -v -v
    status_is 0
    holds_exactly "$RUNS/$name" DataSt "${all[@]}"
    AT=$at went_through "$name" auth "$AUTH" "$pmark" "$amark"
    check "no report of the run" grep -q '"kind":"run","status":0' "$RUNS/$name.report"
    for f in out err report; do
        check "the password in $name.$f" lacks -e secret -e "$token" "$RUNS/$name.$f"
    done
    finish_case "${VARS[0]%%=*} with user:password: through the proxy, the password shown nowhere" "$RUNS/$name"
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
