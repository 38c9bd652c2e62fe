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

# The picture has one row of 330 pixels per block, below a title of 40.
check_rows() {
    what=$1
    png=$2
    rows=$3
    height=$(od -An -tu1 -j20 -N4 "$png" | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')
    [ "$height" = $((330 * rows + 40)) ] || fail "$what: picture $height pixels high, not $rows rows"
}

check_run "named table" "$work/named.png" "$script" "$table" "$work/named.png"
check_rows "named table" "$work/named.png" 3
check_run "defaults" "$work/partial.png" "$script"

# Every table the converter writes is drawn: a block whose layout has no point
# records (invdep neither 0 nor 1) keeps its row, and a table of such headers
# only, or of no block at all (an empty input), still gives a picture.
printf 'station= NONE\nnpts= 5\nlayers= 3\ngaussalp= 1.000000\nrayp= 0.068300\n' \
    >"$work/headers.dat"
cat "$table" "$work/headers.dat" "$table" >"$work/mixed.dat"
: >"$work/empty.dat"
check_run "headers only" "$work/headers.png" "$script" headers.dat headers.png
check_rows "headers only" "$work/headers.png" 1
check_run "a block without point records" "$work/mixed.png" "$script" mixed.dat mixed.png
check_rows "a block without point records" "$work/mixed.png" 7
check_run "no block" "$work/empty.png" "$script" empty.dat empty.png

# A table that cannot be read is a failure with a message, and no picture.
if (cd "$work" && gnuplot -c "$script" missing.dat missing.png) 2>"$work/stderr"; then
    fail "missing table: gnuplot ended with status 0"
fi
grep -q "missing.dat cannot be read" "$work/stderr" || fail "missing table: no message"
[ ! -e "$work/missing.png" ] || fail "missing table: a picture was written"

exit $failed
