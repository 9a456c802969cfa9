# Where each thread's CPU time goes, from perf's cpu-clock samples with call chains:
#   perf script --pid PID --time T0,T1 -F tid,ip,sym,dso | awk -v ops=N -v hz=F -f samples.awk
# Per thread: its CPU time per operation, the share of it in the kernel, and the functions it was
# in (the sampled frame, or the library when it has no symbols). Which user function called into
# the kernel or a library is callgrind's to tell.
# "tid ip symbol (dso)", one line a sample.
NF >= 3 && $1 ~ /^[0-9]+$/ {
    tid = $1; samples[tid]++
    d = $0; sub(/^.*\(/, "", d); sub(/\)[ \t]*$/, "", d)
    f = $0; sub(/^ *[0-9]+ +[0-9a-f]+ +/, "", f); sub(/ \([^()]*\)[ \t]*$/, "", f)
    sub(/\+0x[0-9a-f]+$/, "", f)
    if (f == "[unknown]") f = "[unknown] in " d
    self[tid SUBSEP f]++
    if (d == "[kernel.kallsyms]") kernel[tid]++
}
END {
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
