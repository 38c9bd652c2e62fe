#!/bin/sh
# Runs the gnuplot script on a derivative table and checks the pictures it
# writes: with the table and picture named, and with its defaults.  Exits 77,
# which CTest counts as skipped, where gnuplot is not installed.
#   plot_partials.sh SCRIPT TABLE
# Both names are used from a working directory of the test's own.
absolute() {
    case $1 in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s/%s\n' "$(pwd)" "$1" ;;
    esac
}
script=$(absolute "$1")
table=$(absolute "$2")

if ! command -v gnuplot >/dev/null 2>&1; then
    echo "skipped: gnuplot is not installed (Debian: apt-get install gnuplot-nox)"
    exit 77
fi

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
    echo "FAILED: $*"
    failed=1
}

# A sound run: status 0, nothing on the standard error, a non-empty PNG.
check_run() {
    what=$1
    png=$2
    shift 2
    if ! (cd "$work" && gnuplot -c "$@") 2>"$work/stderr"; then
        fail "$what: gnuplot ended with a failure"
    fi
    if [ -s "$work/stderr" ]; then
        fail "$what: gnuplot wrote to the standard error:"
        cat "$work/stderr"
    fi
    if [ ! -s "$png" ]; then
        fail "$what: no picture in $png"
    elif [ "$(od -An -c -N4 "$png" | tr -d ' ')" != "211PNG" ]; then
        fail "$what: $png is not a PNG file"
    fi
}

check_run "named table" "$work/named.png" "$script" "$table" "$work/named.png"
check_run "defaults" "$work/partial.png" "$script"

# A table that cannot be read is a failure with a message, and no picture.
if (cd "$work" && gnuplot -c "$script" missing.dat missing.png) 2>"$work/stderr"; then
    fail "missing table: gnuplot ended with status 0"
fi
grep -q "missing.dat cannot be read" "$work/stderr" || fail "missing table: no message"
[ ! -e "$work/missing.png" ] || fail "missing table: a picture was written"

exit $failed
