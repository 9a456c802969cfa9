# Summarises Google Benchmark JSON files into one line per figure of bench/figures:
#   awk -f figures.awk bench/figures result1.json result2.json ...
# Works with any POSIX awk (mawk included): the JSON is read line by line, as Google Benchmark
# writes one field a line.
function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
function unquote(s) { sub(/^[^:]*:[ \t]*"/, "", s); sub(/",?[ \t]*$/, "", s); return s }
function number(s) { sub(/^[^:]*:[ \t]*/, "", s); sub(/,[ \t]*$/, "", s); return s + 0 }
function toNs(v, unit) {
    if (unit == "us") return v * 1e3
    if (unit == "ms") return v * 1e6
    if (unit == "s") return v * 1e9
    return v
}
function fromNs(v, unit) {
    if (unit == "us") return v / 1e3
    if (unit == "ms") return v / 1e6
    if (unit == "s") return v / 1e9
    return v
}
FILENAME == ARGV[1] {
    if ($0 ~ /^[ \t]*(#|$)/) next
    nfig++
    n = split($0, col, "|")
    for (i = 1; i <= n; i++) col[i] = trim(col[i])
    figName[nfig] = col[1]; figUnit[nfig] = col[2]; figGoal[nfig] = col[3]
    figKind[nfig] = col[4]; figA[nfig] = col[5]; figB[nfig] = (n >= 6 ? col[6] : "")
    next
}
/^[ \t]*\{[ \t]*$/ { run = ""; agg = ""; rtype = ""; rt = ""; unit = "ns"; delete fields; inobj = 1; next }
inobj && /"run_name":/ { run = unquote($0); next }
inobj && /"aggregate_name":/ { agg = unquote($0); next }
inobj && /"run_type":/ { rtype = unquote($0); next }
inobj && /"error_occurred":/ { if ($0 ~ /true/) failed = 1; next }
inobj && /"real_time":/ { rt = number($0); next }
inobj && /"time_unit":/ { unit = unquote($0); next }
inobj && /^[ \t]*"[A-Za-z0-9_]+":[ \t]*-?[0-9.eE+-]+,?[ \t]*$/ {
    key = $0; sub(/^[ \t]*"/, "", key); sub(/".*$/, "", key)
    fields[key] = number($0); next
}
inobj && /^[ \t]*\},?[ \t]*$/ {
    inobj = 0
    if (run == "" || failed) { failed = 0; next }
    # The median of repetitions when there are some, else the single run.
    if (rtype == "aggregate" && agg != "median") next
    if (rtype == "aggregate" || !(run in timeNs)) {
        timeNs[run] = toNs(rt, unit)
        for (k in fields) value[run, k] = fields[k]
        if (rtype == "aggregate") median[run] = 1
    }
    next
}
END {
    missing = 0
    for (i = 1; i <= nfig; i++) {
        a = figA[i]; b = figB[i]; kind = figKind[i]
        if (kind == "time" && (a in timeNs)) {
            printf "%s: %.1f %s (goal: %s)\n", figName[i], fromNs(timeNs[a], figUnit[i]), figUnit[i], figGoal[i]
        } else if (kind == "ratio" && (a in timeNs) && (b in timeNs) && timeNs[b] > 0) {
            printf "%s: %.3f %s (goal: %s)\n", figName[i], timeNs[a] / timeNs[b], figUnit[i], figGoal[i]
        } else if (kind == "field" && ((a, b) in value)) {
            printf "%s: %.3f %s (goal: %s)\n", figName[i], value[a, b], figUnit[i], figGoal[i]
        } else {
            printf "%s: missing %s (goal: %s)\n", figName[i], figUnit[i], figGoal[i]
            missing++
        }
    }
    exit missing ? 1 : 0
}
