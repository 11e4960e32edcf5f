# shellcheck shell=bash disable=SC2034  # what it sets is for the script that sources it
# Sourced by the nginx end-to-end scripts: their arguments, nginx or a skip,
# a temporary folder of their own that goes at the end, and the counts.
#   . nginx_common.sh NAME TOOL SRCDIR
# NAME begins the temporary folder's name. Sets TOOL, SRC, NGINX, TMP,
# ARCHIVE, RUNS, nginx_pid (the script's nginx, stopped at the end),
# passed and failed.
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
