# shellcheck shell=bash disable=SC2034  # what it sets is for the script that sources it
# Sourced by the nginx end-to-end scripts: their arguments, nginx or a skip,
# a temporary folder of their own that goes at the end, and the counts.
#   . nginx_common.sh NAME TOOL SRCDIR
# NAME begins the temporary folder's name. Sets TOOL, SRC, NGINX, TMP,
# ARCHIVE, RUNS, nginx_pid (the script's nginx, stopped at the end),
# passed and failed; defines port_busy, temp_path_lines, start_nginx (and
# start_nginx_or_end), the cases' check, lacks, status_is, holds_exactly and
# finish_case (with their why), skip_case, one_line, files_in, run_tool,
# nginx_conf_head and make_certs (which sets tls).
set -u
export LC_ALL=C

if [ $# -ne 3 ]; then
    echo "Usage: ${0##*/} TOOL SRCDIR" >&2
    exit 2
fi
TOOL=$(readlink -f "$2")
SRC=$(readlink -f "$3")

NGINX=$(command -v nginx 2>/dev/null || true)
[ -n "$NGINX" ] || { [ -x /usr/sbin/nginx ] && NGINX=/usr/sbin/nginx; }
if [ -z "$NGINX" ]; then
    echo "skipped: no nginx installed"
    exit 77
fi

TMP=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
ARCHIVE=$TMP/archive
RUNS=$TMP/runs
nginx_pid=

cleanup() {
    if [ -n "$nginx_pid" ]; then
        kill -TERM "$nginx_pid" 2>/dev/null
        wait "$nginx_pid" 2>/dev/null
        nginx_pid=
    fi
    if [ "${PLUMFETCH_E2E_KEEP:-0}" = 1 ]; then
        echo "# kept $TMP"
    else
        rm -rf "$TMP"
    fi
}
trap cleanup EXIT
# Leaving through exit runs the EXIT trap, so nginx goes on an interrupt too.
trap 'exit 130' INT
trap 'exit 143' TERM

passed=0 failed=0

# A port is taken when something accepts a connection on it.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Modules a build of nginx may leave out; naming their temp path then fails.
temp_path_lines() {
    local m version
    version=$("$NGINX" -V 2>&1)
    echo "    client_body_temp_path $TMP/temp/body;"
    for m in proxy fastcgi uwsgi scgi; do
        case $version in *"--without-http_${m}_module"*) continue ;; esac
        echo "    ${m}_temp_path $TMP/temp/$m;"
    done
}

# Starts nginx on a free loopback port and the SPAN - 1 after it (default
# 1: that port alone), with the configuration the script's write_conf PORT
# writes to $TMP/nginx.conf; sets PORT and nginx_pid.
start_nginx() { # [SPAN]
    local span=${1:-1} try port i busy eopt=()
    # -e keeps nginx's start-up log out of the system's log folder (nginx 1.19.5+).
    "$NGINX" -h 2>&1 | grep -q -- ' -e ' && eopt=(-e "$TMP/error.log")
    mkdir -p "$TMP/temp" "$TMP/logs"
    for try in 1 2 3 4 5 6 7 8 9 10; do
        port=$((20000 + (RANDOM * 7 + $$ + try * 101) % 40000))
        busy=no
        for ((i = 0; i < span; i++)); do port_busy $((port + i)) && busy=yes; done
        [ "$busy" = yes ] && continue
        write_conf "$port"
        "$NGINX" -p "$TMP" -c "$TMP/nginx.conf" "${eopt[@]}" </dev/null >>"$TMP/nginx.stderr" 2>&1 &
        nginx_pid=$!
        # Polls for an event (the pid file); the bound is only for an nginx
        # that hangs, far beyond what a slow machine takes.
        for _ in $(seq 1 600); do
            if ! kill -0 "$nginx_pid" 2>/dev/null; then
                # It gave up, most likely because a port was taken meanwhile.
                wait "$nginx_pid" 2>/dev/null
                nginx_pid=
                break
            fi
            # nginx writes its pid file once it listens on every port; a
            # port that answers may be another program's that took it first.
            if [ "$(cat "$TMP/nginx.pid" 2>/dev/null)" = "$nginx_pid" ]; then
                PORT=$port
                return 0
            fi
            sleep 0.05
        done
        if [ -n "$nginx_pid" ]; then
            kill -TERM "$nginx_pid" 2>/dev/null
            wait "$nginx_pid" 2>/dev/null
            nginx_pid=
        fi
    done
    return 1
}

# The cases' checks and result lines, for the scripts that use them.
# Reasons for a failure, gathered by the checks of the current case.
why=()

# True when grep finds no line: lacks GREP-OPTIONS PATTERN [FILE].
lacks() { ! grep -q "$@"; }

check() { # DESCRIPTION COMMAND... : records DESCRIPTION when the command fails
    local what=$1
    shift
    "$@" || why+=("$what")
}

finish_case() { # NAME [RUN]: prints the result line; on failure the reasons and the run's output
    local name=$1 run=${2:-}
    if [ ${#why[@]} -eq 0 ]; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        echo "not ok - $name"
        failed=$((failed + 1))
        local w
        for w in "${why[@]}"; do echo "#   $w"; done
        if [ -n "$run" ]; then
            [ -s "$run.out" ] && sed 's/^/#   stdout: /' "$run.out" | head -n 20
            [ -s "$run.err" ] && tr '\r' '\n' <"$run.err" | sed '/^ *$/d; s/^/#   stderr: /' | head -n 20
        fi
    fi
    why=()
}

skip_case() { echo "ok - $1 # SKIP $2"; } # NAME WHY

# Joins lines into one, for a message.
one_line() { tr '\n' ' ' <<<"$1"; }

status_is() { [ "$STATUS" = "$1" ] || why+=("exit status $STATUS, expected $1"); }

# The files a folder holds, as sorted relative names.
files_in() { (cd "$1" && find . -type f | sed 's|^\./||' | sort); }

# Checks that folder DIR holds exactly the files NAMES... and that each equals
# the archive copy in data set SET.
holds_exactly() { # DIR SET NAMES...
    local dir=$1 set=$2 n want got
    shift 2
    want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
    got=$(files_in "$dir")
    [ "$want" = "$got" ] || why+=("folder holds [$(one_line "$got")], expected [$(one_line "$want")]")
    for n in "$@"; do
        [ -f "$dir/$n" ] && { cmp -s "$dir/$n" "$ARCHIVE/$set/$n" || why+=("$n differs from the archive's copy"); }
    done
}

# Starts nginx as start_nginx does, or ends the script as one case failed,
# with what nginx said.
start_nginx_or_end() { # [SPAN]
    start_nginx "$@" && return 0
    echo "not ok - nginx starts on loopback ports"
    sed 's/^/#   /' "$TMP/nginx.stderr" "$TMP/error.log" 2>/dev/null | tail -n 20
    echo "$passed passed, $((failed + 1)) failed"
    exit 1
}

# Runs the tool in the fresh (or given) folder RUNS/NAME with ARGS; its output
# goes beside the folder, to NAME.out and NAME.err, so the folder holds only
# what the tool left. Sets STATUS.
run_tool() { # NAME ARGS...: the command is the one the script's tool_cmd puts in TOOL_CMD
    local name=$1
    shift
    mkdir -p "$RUNS/$name"
    tool_cmd
    (cd "$RUNS/$name" && timeout 120 "${TOOL_CMD[@]}" "$@" </dev/null >"$RUNS/$name.out" 2>"$RUNS/$name.err")
    STATUS=$?
}

# The start of an nginx configuration of the script's own, up to its http
# block: in the foreground, its pid and error log in TMP, and as root with
# root's workers, which alone can read the private temporary folder.
nginx_conf_head() { # [WORKER-CONNECTIONS]
    [ "$(id -u)" = 0 ] && echo "user root;"
    cat <<EOF
worker_processes 1;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/error.log info;
events { worker_connections ${1:-64}; }
EOF
}

# Makes throwaway certificates in TMP/tls when the openssl command and
# nginx's ssl module are there: tls=yes then; a failure is a failed case.
make_certs() {
    tls=no
    command -v openssl >/dev/null 2>&1 && "$NGINX" -V 2>&1 | grep -q -- '--with-http_ssl_module' || return 0
    mkdir -p "$TMP/tls"
    if bash "$SRC/tests/support/make_test_certs.sh" "$TMP/tls" >"$TMP/certs.log" 2>&1; then
        tls=yes
    else
        echo "not ok - the throwaway certificates are made"
        sed 's/^/#   /' "$TMP/certs.log" | tail -n 5
        failed=$((failed + 1))
    fi
}
