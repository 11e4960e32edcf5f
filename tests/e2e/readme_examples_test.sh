#!/usr/bin/env bash
# Runs the example command lines of README.md as they are written there:
# each indented line that runs plumfetch (alone, after PLUMFETCH_ARCHIVE=...,
# or under timeout), and the retry loop of "Unattended runs". Only the
# archive is changed: a local nginx serves data sets generated under the
# magics the lines name, and the lines run through bash with the tool first
# on PATH. Each must end with status 0 and leave exactly the files its
# patterns select (all of them without patterns), byte for byte the served
# copies.
#
# Usage: readme_examples_test.sh TOOL SRCDIR
#   TOOL   the test build of the tool (it reads PLUMFETCH_ARCHIVE)
#   SRCDIR the source tree (README.md, scripts/make-dataset)
# Exits 77 (skipped) when no nginx is installed, 1 when a case failed.
# Set PLUMFETCH_E2E_KEEP=1 to keep the temporary folder for a look afterwards.
. "$(dirname "$(readlink -f "$0")")/nginx_common.sh" plumfetch-readme "$@"
README=$SRC/README.md

# ---------------------------------------------------------------- the examples

# The one-line examples: an indented line whose command is plumfetch, maybe
# after variable settings or timeout and its options. The synopsis
# ("plumfetch MAGIC [-PATTERN ...]") is a form, not a command, and is left out.
mapfile -t lines < <(grep -E '^    ([A-Z_]+=[^ ]+ |timeout( -[a-zA-Z] [^ ]+)* [0-9]+[smhd]? )*plumfetch( |$)' "$README" |
    grep -vw MAGIC | sed 's/^    //')
# The retry loop of "Unattended runs": the section's first indented block.
loop=$(awk '/^## /{in_section = ($0 == "## Unattended runs")}
            in_section && /^    / {block = 1; print; next}
            block && /^[^ ]/ {exit}' "$README" | sed 's/^    //')

# What a line fetches, from the words after "plumfetch" (a comment left
# out): its magic, and its patterns, the words that begin with "-" other
# than the options -q, -v and -h. Sets MAGIC and PATTERNS.
read_command() { # LINE
    local words w
    read -ra words <<<"${1#*plumfetch }"
    MAGIC=''
    PATTERNS=()
    for w in "${words[@]}"; do
        case $w in
        '#'*) break ;;
        -q | -v | -h) ;;
        -*) PATTERNS+=("${w#-}") ;;
        *) MAGIC=$w ;;
        esac
    done
}

# The names of data set MAGIC's index that PATTERNS select, one a line.
selected() {
    local n p
    while IFS= read -r n; do
        [ ${#PATTERNS[@]} -eq 0 ] && { echo "$n"; continue; }
        for p in "${PATTERNS[@]}"; do
            [[ $n == *"$p" ]] && { echo "$n"; break; }
        done
    done < <(cat "$ARCHIVE/$MAGIC/index.txt" 2>/dev/null)
}

# ---------------------------------------------------------------- the archive

write_conf() { # PORT
    {
        nginx_conf_head
        cat <<EOF
http {
    access_log $TMP/access.log;
$(temp_path_lines)
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$1;
        root $ARCHIVE;
        # The archive under a path too, as the README's base URLs name it.
        location /pub/data/ {
            alias $ARCHIVE/;
        }
    }
}
EOF
    } >"$TMP/nginx.conf"
}

# ---------------------------------------------------------------- setup

if [ ! -x "$TOOL" ]; then
    echo "not ok - tool $TOOL is built"
    echo "0 passed, 1 failed"
    exit 1
fi
# Too few lines found means the README's layout changed under this script,
# not that there is nothing to run.
if [ ${#lines[@]} -lt 6 ] || [[ $loop != *plumfetch* ]]; then
    echo "not ok - README.md's examples are found (${#lines[@]} lines, loop: ${loop:+yes})"
    echo "0 passed, 1 failed"
    exit 1
fi

# A data set under each magic the examples name.
for line in "${lines[@]}" "$loop"; do
    read_command "$(grep -m 1 plumfetch <<<"$line")"
    # A word the tool would refuse as a magic is the example's fault, which
    # its case reports.
    [[ $MAGIC =~ ^[A-Za-z0-9]{6}$ ]] || continue
    [ -d "$ARCHIVE/$MAGIC" ] && continue
    "$SRC/scripts/make-dataset" "$ARCHIVE" "$MAGIC" ||
        { echo "not ok - generate data set $MAGIC"; echo "0 passed, 1 failed"; exit 1; }
done

start_nginx_or_end
echo "# nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') on 127.0.0.1:$PORT"

# "plumfetch" on PATH is the tool under test.
mkdir -p "$TMP/bin"
ln -s "$TOOL" "$TMP/bin/plumfetch"

# ---------------------------------------------------------------- cases

# Runs example TEXT (one line or a script) through bash in a fresh folder,
# with the built-in archive turned to the local nginx and an archive the
# text names (PLUMFETCH_ARCHIVE=scheme://host...) rewritten to it, keeping
# its path. An https:// example is so run over plain HTTP: what it shows is
# the variable and the patterns; HTTPS has its own cases in nginx_test.sh.
run_example() { # NUMBER TEXT
    local dir=$RUNS/$1 text=$2 status want got why=() n first
    text=$(sed -E "s#(PLUMFETCH_ARCHIVE=)https?://[^/ ]+#\\1http://127.0.0.1:$PORT#g" <<<"$text")
    read_command "$(grep -m 1 plumfetch <<<"$2")"
    mkdir -p "$dir"
    (cd "$dir" && env -u PLUMFETCH_CONNECTIONS -u PLUMFETCH_REPORT PLUMFETCH_ARCHIVE="127.0.0.1:$PORT" \
        PATH="$TMP/bin:$PATH" timeout 120 bash -c "$text" </dev/null >"$dir.out" 2>"$dir.err")
    status=$?
    [ "$status" = 0 ] || why+=("exit status $status, expected 0")
    want=$(selected | sort)
    got=$(cd "$dir" && find . -type f | sed 's|^\./||' | sort)
    [ "$want" = "$got" ] || why+=("folder holds [$(tr "\n" " " <<<"$got")], expected [$(tr "\n" " " <<<"$want")]")
    while IFS= read -r n; do
        [ -f "$dir/$n" ] && ! cmp -s "$dir/$n" "$ARCHIVE/$MAGIC/$n" && why+=("$n differs from the served copy")
    done <<<"$want"
    first=$(head -n 1 <<<"$2")
    if [ ${#why[@]} -eq 0 ]; then
        echo "ok - $first"
        passed=$((passed + 1))
    else
        echo "not ok - $first"
        failed=$((failed + 1))
        printf '#   %s\n' "${why[@]}" "ran: $text"
        sed 's/^/#   stdout: /' "$dir.out" | head -n 20
        tr '\r' '\n' <"$dir.err" | sed '/^ *$/d; s/^/#   stderr: /' | head -n 20
    fi
}

i=0
for line in "${lines[@]}" "$loop"; do
    i=$((i + 1))
    run_example "$i" "$line"
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
