# Checks the figures the benchmarks printed against their goals:
#   awk -f figures.awk bench/figures output1 output2 ...
# Every output line "FIGURE NAME MEDIAN LOW HIGH SAMPLES" is a figure with the 95% interval of its
# median; the last one of a name counts. A figure meets its goal when its whole interval is on the
# goal's side, misses it when the whole interval is on the other side, and is inconclusive when
# the interval straddles the goal (its spread is wider than its margin). Prints one line per
# figure of the table, then one line per figure that did not meet its goal; exits 1 when there is
# one. Works with any POSIX awk (mawk included).
function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
function num(x) { return sprintf("%.4g", x) }
FILENAME == ARGV[1] {
    if ($0 ~ /^[ \t]*(#|$)/) next
    n = split($0, col, "|")
    if (n < 4) next
    nfig++
    name[nfig] = trim(col[1]); unit[nfig] = trim(col[2]); goal[nfig] = trim(col[3])
    what[nfig] = trim(col[4])
    next
}
$1 == "FIGURE" && NF >= 6 {
    med[$2] = $3 + 0; low[$2] = $4 + 0; high[$2] = $5 + 0; samples[$2] = $6 + 0; seen[$2] = 1
    next
}
END {
    bad = 0
    for (i = 1; i <= nfig; i++) {
        f = name[i]
        split(goal[i], g, " ")
        op = g[1]; x = g[2] + 0
        if (!(f in seen)) {
            verdict = "NOT MEASURED"
        } else if (op == "-") {
            verdict = "reported"
        } else {
            m = med[f]; lo = low[f]; hi = high[f]
            if (op == "==") {
                met = (lo == x && hi == x); missed = !met
            } else if (op == "<=") {
                met = (hi <= x); missed = (lo > x)
            } else if (op == "<") {
                met = (hi < x); missed = (lo >= x)
            } else if (op == ">=") {
                met = (lo >= x); missed = (hi < x)
            } else if (op == ">") {
                met = (lo > x); missed = (hi <= x)
            } else {
                met = 0; missed = 1; op = "?" op
            }
            verdict = met ? "met" : (missed ? "MISSED" : "INCONCLUSIVE")
        }
        if (f in seen) {
            spread = (samples[f] > 1) ? "[" num(low[f]) " .. " num(high[f]) "] n=" samples[f] \
                                      : "(exact)"
            printf "%-42s %10s %-11s %-28s goal %-9s %s\n", f, num(med[f]), unit[i], spread,
                   goal[i], verdict
        } else {
            printf "%-42s %10s %-11s %-28s goal %-9s %s\n", f, "-", unit[i], "", goal[i], verdict
        }
        if (verdict != "met" && verdict != "reported") {
            bad++
            if (verdict == "NOT MEASURED")
                line[bad] = verdict " " f ": no figure was printed (goal " goal[i] "; " what[i] ")"
            else if (verdict == "INCONCLUSIVE")
                line[bad] = verdict " " f ": " num(med[f]) " " unit[i] ", interval " num(low[f]) \
                            " .. " num(high[f]) " straddles the goal " goal[i] " after " \
                            samples[f] " rounds: the spread is wider than the margin"
            else
                line[bad] = verdict " " f ": " num(med[f]) " " unit[i] " (interval " num(low[f]) \
                            " .. " num(high[f]) "), goal " goal[i] " (" what[i] ")"
        }
    }
    if (bad) {
        print ""
        for (i = 1; i <= bad; i++) print line[i]
    }
    exit bad ? 1 : 0
}
