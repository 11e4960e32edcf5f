#!/usr/bin/env bash
# Builds the source tree afresh, installs it and packs it as a .deb, then
# checks what the install and the package hold, that Debian's package checker
# (lintian, installed when missing and run as root) accepts the package, and
# that the man page renders without warnings.
#
# Usage: package_test.sh TOOL SRCDIR
#   TOOL is not used (the test builds its own copy); SRCDIR is the source tree.
# Exits 1 when a case failed.
set -u
export LC_ALL=C

if [ $# -ne 2 ]; then
    echo "Usage: ${0##*/} TOOL SRCDIR" >&2
    exit 2
fi
SRC=$(readlink -f "$2")

TMP=$(mktemp -d "${TMPDIR:-/tmp}/plumfetch-pkg.XXXXXX")
cleanup() {
    if [ "${PLUMFETCH_E2E_KEEP:-0}" = 1 ]; then echo "# kept $TMP"; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

BUILD=$TMP/build
passed=0 failed=0 skipped=0
why=()

check() { # DESCRIPTION COMMAND...
    local what=$1
    shift
    "$@" || why+=("$what")
}

finish_case() { # NAME [LOG]
    local name=$1 log=${2:-}
    if [ ${#why[@]} -eq 0 ]; then
        echo "ok - $name"
        passed=$((passed + 1))
    else
        echo "not ok - $name"
        failed=$((failed + 1))
        local w
        for w in "${why[@]}"; do echo "#   $w"; done
        [ -n "$log" ] && [ -s "$log" ] && tail -n 15 "$log" | sed 's/^/#   /'
    fi
    why=()
}

skip_case() { # NAME REASON
    echo "ok - $1 # SKIP $2"
    skipped=$((skipped + 1))
}

# Stops here when a step that every later case needs has failed.
give_up_unless_ok() {
    if [ "$failed" != 0 ]; then
        echo "$passed passed, $failed failed, $skipped skipped"
        exit 1
    fi
}

jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$SRC" -B "$BUILD" -DPLUMFETCH_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >"$TMP/configure.log" 2>&1 ||
    why+=("cmake configure failed")
finish_case "a fresh build tree configures" "$TMP/configure.log"
give_up_unless_ok

cmake --build "$BUILD" -j "$jobs" >"$TMP/build.log" 2>&1 || why+=("the build failed")
check "no plumfetch binary" test -x "$BUILD/plumfetch"
finish_case "it builds" "$TMP/build.log"
give_up_unless_ok

cmake --install "$BUILD" --prefix "$TMP/inst" >"$TMP/install.log" 2>&1 || why+=("cmake --install failed")
check "bin/plumfetch not installed" test -x "$TMP/inst/bin/plumfetch"
scripts=(plumfetch-slurm-array plumfetch-slurm-again plumfetch-one)
for s in "${scripts[@]}"; do
    check "bin/$s not installed executable" test -x "$TMP/inst/bin/$s"
done
check "share/man/man1/plumfetch.1(.gz) not installed" \
    test -n "$(find "$TMP/inst/share/man/man1" -name 'plumfetch.1*' 2>/dev/null)"
finish_case "cmake --install puts the binary and the scripts in bin/ and the man page in share/man/man1/" "$TMP/install.log"

(cd "$BUILD" && cpack -G DEB) >"$TMP/cpack.log" 2>&1 || why+=("cpack -G DEB failed")
deb=$(find "$BUILD" -maxdepth 1 -name "plumfetch*.deb" | head -n 1)
check "no plumfetch*.deb in the build tree" test -n "$deb"
finish_case "cpack -G DEB makes a package" "$TMP/cpack.log"
give_up_unless_ok

if ! command -v dpkg-deb >/dev/null; then
    skip_case "the package holds the binary and the man page" "dpkg-deb not installed"
    skip_case "the package's control fields" "dpkg-deb not installed"
    skip_case "the packaged binary runs" "dpkg-deb not installed"
    man_page=$SRC/doc/plumfetch.1
else
    contents=$(dpkg-deb -c "$deb" 2>&1 | awk '{ print $NF }' | sed 's|^\./||')
    check "usr/bin/plumfetch is not listed" grep -qx 'usr/bin/plumfetch' <<<"$contents"
    check "usr/share/man/man1/plumfetch.1(.gz) is not listed" \
        grep -qxE 'usr/share/man/man1/plumfetch\.1(\.gz)?' <<<"$contents"
    for s in "${scripts[@]}"; do
        check "usr/bin/$s is not listed" grep -qx "usr/bin/$s" <<<"$contents"
        check "usr/share/man/man1/$s.1(.gz) is not listed" \
            grep -qxE "usr/share/man/man1/$s\.1(\.gz)?" <<<"$contents"
    done
    for doc in copyright changelog.gz; do
        check "usr/share/doc/plumfetch/$doc is not listed" \
            grep -qx "usr/share/doc/plumfetch/$doc" <<<"$contents"
    done
    [ ${#why[@]} -eq 0 ] || why+=("contents: $(tr '\n' ' ' <<<"$contents")")
    finish_case "the package holds usr/bin/plumfetch, the scripts, their man pages, copyright and changelog"

    field() { dpkg-deb -f "$deb" "$1" 2>/dev/null; }
    check "Package is '$(field Package)'" test "$(field Package)" = plumfetch
    check "Section is '$(field Section)'" test "$(field Section)" = science
    check "Depends '$(field Depends)' lacks libc6" grep -qw libc6 <<<"$(field Depends)"
    check "Depends '$(field Depends)' lacks libssl3" grep -qw libssl3 <<<"$(field Depends)"
    # The C++ runtime is linked in and OpenSSL is loaded only for HTTPS, so
    # the C library is all the binary needs to start (libm alone would add
    # half a MiB resident to every run).
    needed=$(readelf -d "$BUILD/plumfetch" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    check "the binary needs more than libc: $needed" \
        test -z "$(tr ' ' '\n' <<<"$needed" | grep -vE '^(libc\.so\.6|ld-linux.*|)$')"
    check "no Maintainer" test -n "$(field Maintainer)"
    check "no Description" test -n "$(field Description)"
    finish_case "the package's control fields (name, section, depends, maintainer)"

    dpkg-deb -x "$deb" "$TMP/root" || why+=("dpkg-deb -x failed")
    status=0
    "$TMP/root/usr/bin/plumfetch" -h >"$TMP/help.out" 2>"$TMP/help.err" || status=$?
    check "-h exits with $status, expected 1" test "$status" = 1
    check "-h printed no usage text" grep -q '^Usage:' "$TMP/help.err"
    finish_case "the packaged binary runs (-h prints the usage text)" "$TMP/help.err"
    man_page=$(find "$TMP/root/usr/share/man/man1" -name "plumfetch.1*" 2>/dev/null | head -n 1)

    # Each script, run with no argument, names its usage and exits 1; the
    # Slurm one that submits again runs the array script beside it, here with
    # an sbatch of the test's own that records what it was given.
    for s in "${scripts[@]}"; do
        status=0
        "$TMP/root/usr/bin/$s" </dev/null >/dev/null 2>"$TMP/$s.err" || status=$?
        check "$s with no argument exits with $status, expected 1" test "$status" = 1
        check "$s with no argument prints no 'usage: $s' line" grep -q "^usage: $s " "$TMP/$s.err"
        check "$s is not executable in the package" test -x "$TMP/root/usr/bin/$s"
    done
    mkdir -p "$TMP/fake" "$TMP/sets/Ab1234"
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$TMP/sbatch.args" >"$TMP/fake/sbatch"
    chmod +x "$TMP/fake/sbatch"
    printf 'Ab1234\nCd5678' >"$TMP/sets/list.txt"
    echo 0 >"$TMP/sets/Ab1234/status"
    (cd "$TMP/sets" && PATH=$TMP/fake:$PATH "$TMP/root/usr/bin/plumfetch-slurm-again" list.txt --time=5) \
        >"$TMP/again.out" 2>&1 || why+=("plumfetch-slurm-again failed: $(cat "$TMP/again.out")")
    want=$(printf '%s\n' --array=0-0%20 --time=5 "$TMP/root/usr/bin/plumfetch-slurm-array" list.txt.again)
    check "sbatch got [$(tr '\n' ' ' <"$TMP/sbatch.args" 2>/dev/null)], expected [$(tr '\n' ' ' <<<"$want")]" \
        test "$(cat "$TMP/sbatch.args" 2>/dev/null)" = "$want"
    finish_case "the packaged scripts run (a usage line with no argument; the submit-again one submits through the array script beside it)"

    doc=$TMP/root/usr/share/doc/plumfetch
    check "the copyright file names no ISC license" grep -qsx 'License: ISC' "$doc/copyright"
    top=$(zcat "$doc/changelog.gz" 2>/dev/null | head -n 1)
    check "the changelog's top line '$top' is not for version $(field Version)" \
        test "${top%%)*})" = "plumfetch ($(field Version))"
    finish_case "the copyright names the ISC license; the changelog's last entry is this version"

    # What a packager would run. It has to find no error or warning, and no
    # hardening missing (those tags are only informational).
    if ! command -v lintian >/dev/null && [ "$(id -u)" = 0 ]; then
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            --no-install-recommends lintian; } >"$TMP/apt.log" 2>&1
    fi
    if ! command -v lintian >/dev/null; then
        why+=("lintian is not installed (apt-get install lintian)")
    else
        lintian -I -E --pedantic --fail-on none "$deb" >"$TMP/lintian.out" 2>"$TMP/lintian.err" ||
            why+=("lintian did not run: $(tail -n 1 "$TMP/lintian.err")")
        while read -r line; do
            case $line in
            [EW]:* | *' hardening-'*) why+=("$line") ;;
            ?:*) echo "# lintian $line" ;;
            esac
        done <"$TMP/lintian.out"
    fi
    finish_case "lintian -I -E --pedantic: no error, no warning, no hardening missing" "$TMP/apt.log"
fi

if ! command -v groff >/dev/null; then
    skip_case "the man page renders without warnings" "groff not installed"
elif [ -z "${man_page:-}" ]; then
    why+=("no man page to render")
    finish_case "the man page renders without warnings"
else
    case $man_page in
    *.gz) zcat "$man_page" >"$TMP/plumfetch.1" ;;
    *) cp "$man_page" "$TMP/plumfetch.1" ;;
    esac
    groff -man -Tutf8 -ww -z "$TMP/plumfetch.1" >"$TMP/groff.log" 2>&1 || why+=("groff failed")
    check "groff printed warnings" test ! -s "$TMP/groff.log"
    render=$(groff -man -Tutf8 "$TMP/plumfetch.1" 2>/dev/null | sed 's/.\x08//g')
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES SIGNALS; do
        check "no $section section" grep -qx "$section" <<<"$render"
    done
    finish_case "the man page renders without warnings, with its usual sections" "$TMP/groff.log"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
