# Where the wall time of a profiled window goes, from perf's context-switch records:
#   perf script --ns --show-switch-events -F pid,tid,time,event |
#       awk -v ops=N -v pid=PID -v from=T0 -v to=T1 -f switches.awk
# (of a system-wide recording, perf record -a -k mono -e dummy --switch-events: recording the
# program's own threads instead slows every switch of theirs down several microseconds; T0 and T1
# are the monotonic times the program reports around its profiled operations).
# Per thread: how often it was switched in, how long it ran, how often it was preempted, and how
# long everything waited for it to wake up when no thread of the program was running (the
# wake-up latency on the critical path). Also the window's time with no thread running at all.
# Times are per operation (ops of them in the window) in microseconds.
/PERF_RECORD_SWITCH/ {
    split($1, id, "/")
    if (id[1] != pid) next
    tid = id[2]; t = $2; sub(/:$/, "", t); t += 0
    # Switch records come whether perf's window is open or not: the program's own window counts.
    if (t < from + 0 || t > to + 0) next
    dir = ($0 ~ / IN/) ? "IN" : "OUT"
    n++; etid[n] = tid; et[n] = t; edir[n] = dir; epre[n] = ($0 ~ /preempt/)
    if (!(tid in first)) first[tid] = dir
    if (n == 1) start = t
    end = t
}
END {
    if (n == 0) { print "switches: no context switches were recorded"; exit 1 }
    if (from != "") { start = from + 0; end = to + 0 }
    running = 0
    # A thread whose first record is a switch out was running when the window opened.
    for (tid in first) {
        if (first[tid] == "OUT") { on[tid] = 1; since[tid] = start; running++ }
    }
    idleSince = start
    for (i = 1; i <= n; i++) {
        tid = etid[i]; t = et[i]
        if (edir[i] == "IN") {
            if (on[tid]) continue
            if (running == 0) { waited[tid] += t - idleSince; idle += t - idleSince }
            on[tid] = 1; since[tid] = t; running++; ins[tid]++
        } else {
            if (!on[tid]) continue
            cpu[tid] += t - since[tid]; on[tid] = 0; running--
            if (epre[i]) preempted[tid]++
            if (running == 0) idleSince = t
        }
    }
    for (tid in on) if (on[tid]) cpu[tid] += end - since[tid]
    wall = end - start
    printf "window %.3f s, %d operations: %.2f us each; no thread running %.2f us each\n",
           wall, ops, wall * 1e6 / ops, idle * 1e6 / ops
    printf "%8s %12s %12s %12s %16s\n", "thread", "ins/op", "run us/op", "preempt/op",
           "woken-idle us/op"
    for (tid in first)
        printf "%8s %12.3f %12.2f %12.4f %16.2f%s\n", tid, ins[tid] / ops, cpu[tid] * 1e6 / ops,
               preempted[tid] / ops, waited[tid] * 1e6 / ops,
               (tid == pid ? "  (the program's main thread)" : "")
}
