# Draws a derivative table written by partial2txt, one row per block: the
# partial derivatives as a heat map of point index against layer index, and
# beside it the observed and predicted amplitudes over the same point index.
#
#   gnuplot -c plot_partials.gp [TABLE [OUT.png]]
#
# TABLE defaults to partial.dat beside this script (the bundled sample's
# table), OUT.png to partial.png in the current directory.  Needs awk.

script_dir = ""
do for [k = 1:strlen(ARG0)] {
    if (ARG0[k:k] eq "/") { script_dir = ARG0[1:k] }
}
table = (ARGC >= 1 && ARG1 ne "") ? ARG1 : script_dir . "partial.dat"
out = (ARGC >= 2 && ARG2 ne "") ? ARG2 : "partial.png"

# The table's name goes to the shell inside single quotes.
quoted = ""
do for [k = 1:strlen(table)] {
    c = table[k:k]
    quoted = quoted . (c eq "'" ? "'\\''" : c)
}
quoted = "'" . quoted . "'"

if (system("test -r " . quoted . " && echo yes") ne "yes") {
    print sprintf("plot_partials: %s cannot be read", table)
    exit status 1
}

# One line per block: station (blanks made '_', '-' when empty), points,
# layers, the first point index (0 in the dr/dh layout, 1 in dr/db) and the
# number of point lines, 0 in a layout without point records.
# Header lines are the ones whose first field ends in '='.
blocks = system("awk '" . \
    "function flush() { if (nb) print st, np, nl, (base == \"\" ? 1 : base), nrec } " . \
    "/^station=/ { flush(); nb++; st = substr($0, 10); gsub(/[ \\t]/, \"_\", st); " . \
    "  if (st == \"\") st = \"-\"; np = nl = nrec = 0; base = \"\"; next } " . \
    "/^npts=/ { np = $2 } /^layers=/ { nl = $2 } " . \
    "NF == 4 && $1 !~ /=$/ { nrec++; if (base == \"\") base = $1 } " . \
    "END { flush() }' " . quoted)
fields = 5
nblocks = words(blocks) / fields
# Data of block b: "ipt ilay derivative" for the heat map, one scan per point,
# and "ipt obs pred" for the amplitudes.
derivatives(b) = sprintf("< awk -v b=%d '/^station=/ { n++; next } " . \
    "n != b || $1 ~ /=$/ { next } NF == 4 { ipt = $1; if (seen++) print \"\" } " . \
    "NF == 2 { print ipt, $1, $2 }' %s", b, quoted)
amplitudes(b) = sprintf("< awk -v b=%d '/^station=/ { n++; next } " . \
    "n == b && NF == 4 && $1 !~ /=$/ { print $1, $2, $3 }' %s", b, quoted)

row_height = 330
rows = nblocks > 0 ? nblocks : 1
if (strstrt(GPVAL_TERMINALS, "pngcairo") > 0) {
    set terminal pngcairo enhanced size 1200, row_height * rows + 40 font "Sans,10"
} else {
    set terminal png size 1200, row_height * rows + 40
}
set output out

# Blue for negative derivatives, white for zero, red for positive.
set palette defined (-1 "#2166ac", -0.5 "#92c5de", 0 "#f7f7f7", 0.5 "#f4a582", 1 "#b2182b")
set style line 1 lc rgb "#222222" lw 1.5
set style line 2 lc rgb "#d95f02" lw 1.5 dt 2
set tics out nomirror
set border 3
set key top right noautotitle

if (nblocks < 1) {
    # The table of an empty input: a picture that says so.
    set title sprintf("Partial derivatives: %s", table) noenhanced
    unset border
    unset xtics
    unset ytics
    set xrange [0:1]
    set yrange [0:1]
    set label 1 "the table holds no block" at graph 0.5, 0.5 center
    plot NaN
    set output
    exit
}

set multiplot layout nblocks, 2 title sprintf("Partial derivatives: %s", table)
do for [b = 1:nblocks] {
    station = word(blocks, fields * b - 4)
    npts = int(word(blocks, fields * b - 3))
    layers = int(word(blocks, fields * b - 2))
    base = int(word(blocks, fields * b - 1))
    nrec = int(word(blocks, fields * b))

    if (nrec == 0) {
        # Its layout has no point records (invdep neither 0 nor 1): the
        # header is all there is, so the row holds a note, not two panels.
        set title sprintf("%s: %d points, %d layers", station, npts, layers) noenhanced
        unset xlabel
        unset ylabel
        unset xtics
        unset ytics
        unset border
        unset colorbox
        set xrange [0:1]
        set yrange [0:1]
        set label 1 "no point records: the block's layout has none" at graph 0.5, 0.5 center
        plot NaN
        unset label 1
        set border 3
        set xtics out nomirror
        set ytics out nomirror
        set multiplot next
        continue
    }
    layout = base == 0 ? "dr/dh" : "dr/db"
    xlow = base - 0.5
    xhigh = base + (npts > 0 ? npts : 1) - 0.5

    set title sprintf("%s: %s, %d points, %d layers", station, layout, npts, layers) noenhanced
    set xlabel "point index"
    set xrange [xlow:xhigh]
    # Indices are whole numbers: short axes get a tic at each of them.
    if (npts <= 10) { set xtics 1 } else { set xtics autofreq }
    if (layers <= 10) { set ytics 1 } else { set ytics autofreq }
    set ylabel "layer index"
    if (npts > 0 && layers > 0) {
        stats [*:*] [*:*] derivatives(b) using (abs($3)) nooutput
        limit = STATS_max > 0 ? STATS_max : 1
        set yrange [base - 0.5:base + layers - 0.5]
        set cbrange [-limit:limit]
        set cblabel layout
        set colorbox
        # An image needs a grid of at least 2 x 2; thinner ones are drawn as boxes.
        if (npts >= 2 && layers >= 2) {
            plot derivatives(b) using 1:2:3 with image pixels
        } else {
            plot derivatives(b) using 1:2:(0.5):(0.5):3 with boxxyerror fc palette fs solid
        }
    } else {
        set yrange [0:1]
        unset colorbox
        set label 1 "no derivatives" at graph 0.5, 0.5 center
        plot NaN
        unset label 1
    }

    set title sprintf("%s: amplitudes", station) noenhanced
    set ylabel "amplitude"
    set ytics autofreq
    unset cblabel
    if (npts > 0) {
        # A flat trace still gets a visible amplitude axis.
        stats [*:*] [*:*] amplitudes(b) using ($2 < $3 ? $2 : $3) nooutput
        ylow = STATS_min
        stats [*:*] [*:*] amplitudes(b) using ($2 > $3 ? $2 : $3) nooutput
        yhigh = STATS_max
        if (yhigh > ylow) {
            set autoscale y
        } else {
            set yrange [ylow - 1:yhigh + 1]
        }
        plot amplitudes(b) using 1:2 with lines ls 1 title "observed", \
             "" using 1:3 with lines ls 2 title "predicted"
    } else {
        set yrange [0:1]
        set label 1 "no points" at graph 0.5, 0.5 center
        plot NaN
        unset label 1
    }
}
unset multiplot
set output
