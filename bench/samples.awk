# Where each thread's CPU time goes, from perf's cpu-clock samples with call chains:
#   perf script --pid PID -F tid,ip,sym,dso | awk -v ops=N -v hz=F -f samples.awk
# Per thread: its CPU time per operation, the share of it in the kernel, and the functions it was
# in (the sampled frame). The program is built without frame pointers, so only the kernel's part
# of a call chain is whole: which user function called into the kernel is callgrind's to tell.
function flush() {
    if (tid == "") return
    if (nf > 0) {
        self[tid SUBSEP frame[1]]++
        if (dso[1] == "[kernel.kallsyms]") kernel[tid]++
    }
    nf = 0
}
/^ *[0-9]+ *$/ { flush(); tid = $1; samples[tid]++; nf = 0; next }
NF >= 2 {
    # "ip symbol+offset (dso)": the symbol is everything between the address and the dso.
    line = $0
    d = line; sub(/^.*\(/, "", d); sub(/\).*$/, "", d)
    s = line; sub(/^[ \t]*[0-9a-f]+ /, "", s); sub(/ \([^()]*\)$/, "", s); sub(/\+0x[0-9a-f]+$/, "", s)
    nf++; frame[nf] = s; dso[nf] = d
}
END {
    flush()
    for (t in samples) {
        printf "thread %s: %.2f us of CPU per operation (%d samples), %.0f%% of it in the kernel",
               t, samples[t] / hz * 1e6 / ops, samples[t], 100 * kernel[t] / samples[t]
        top(self, t, 10)
    }
}
function top(counts, t, n,    k, parts, best, bestk, i, shown) {
    delete shown
    for (i = 1; i <= n; i++) {
        best = 0; bestk = ""
        for (k in counts) {
            split(k, parts, SUBSEP)
            if (parts[1] != t || (k in shown)) continue
            if (counts[k] > best) { best = counts[k]; bestk = k }
        }
        if (bestk == "") break
        shown[bestk] = 1
        split(bestk, parts, SUBSEP)
        printf "\n    %5.1f%%  %s", 100 * best / samples[t], parts[2]
    }
    printf "\n"
}
