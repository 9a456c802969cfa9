// How the machine's waits and yields spin before they sleep: for how long (learnt from the
// thread's recent waits) and how the spin shares its core. Part of the machine's private state
// (MachineCore.h), kept apart so that the spin's own tests can reach it.
#pragma once

#include <chrono>
#include <thread>

namespace machine
{

// How long a wait or a yield spins before it sleeps, learnt from the thread's own recent ones.
// A sleep and the wake-up after it cost the waiting thread tens of microseconds on the path of
// what it waits for (the answer to a sender, the next command to a client), while spinning costs
// the time of a core; so a thread spins for about as long as its recent short waits took (their
// longest, forgotten slowly: an exchange's gaps differ from command to command, and one of six
// may be the long one), with a margin, but never less than SPIN_SHORTEST and never more than
// SPIN_LONGEST. A wait longer than SPIN_FORGET_AFTER means the exchange has
// paused (a client with no commands, a slow answer): what was learnt is dropped.
const long long SPIN_SHORTEST_MICROSECONDS = 60;
const long long SPIN_LONGEST_MICROSECONDS = 500;
const long long SPIN_FORGET_AFTER_MICROSECONDS = 1000;

// The spin of the next wait or yield, from what was learnt.
inline std::chrono::microseconds SpinFor(long long basis)
{
    long long spin = basis + basis / 2;
    if (spin < SPIN_SHORTEST_MICROSECONDS)
        spin = SPIN_SHORTEST_MICROSECONDS;
    if (spin > SPIN_LONGEST_MICROSECONDS)
        spin = SPIN_LONGEST_MICROSECONDS;
    return std::chrono::microseconds(spin);
}

// What is learnt from a wait or yield that ended after the given time.
inline long long LearnSpin(long long basis, long long waitedMicroseconds)
{
    if (waitedMicroseconds > SPIN_FORGET_AFTER_MICROSECONDS)
        return 0;
    long long kept = basis - basis / 32;
    return waitedMicroseconds > kept ? waitedMicroseconds : kept;
}

// Spins until done() holds (true) or the time is up (false). The clock is read every few rounds:
// it costs more than a look at a word. Now and then the spin offers its core to any other thread
// ready on it: on a loaded machine the very thread waited for may be queued behind the spin (a
// woken thread is often placed on its waker's core), and a spin that kept it off would only
// lengthen the wait; on an idle one the offer is a system call that returns at once.
const std::chrono::microseconds SPIN_OFFER_EVERY(20);
// An offer that kept the spinning thread off its core for this long was taken: another thread
// was ready there. Two threads that exchange (a sender and the client that answers it) are
// often left on one core for some milliseconds after one woke the other; each then spins
// through its offer interval while the other waits for the core, at every exchange. So while
// its offers are taken, a thread offers its core at every look at the clock, in this wait and in
// its next ones, until an offer finds nobody ready.
const std::chrono::microseconds SPIN_SHARED_CORE(5);
inline thread_local bool t_bCoreShared = false;

template <typename DONE> bool SpinUntil(std::chrono::steady_clock::time_point end, DONE done)
{
    std::chrono::steady_clock::time_point offer = std::chrono::steady_clock::now();
    if (!t_bCoreShared)
        offer += SPIN_OFFER_EVERY;
    for (unsigned i = 1;; i++)
    {
        __builtin_ia32_pause();
        if (done())
            return true;
        if ((i & 15) == 0)
        {
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
            if (now >= end)
                return false;
            if (now >= offer)
            {
                std::this_thread::yield();
                offer = std::chrono::steady_clock::now();
                t_bCoreShared = offer - now >= SPIN_SHARED_CORE;
                if (!t_bCoreShared)
                    offer += SPIN_OFFER_EVERY;
            }
        }
    }
}

} // namespace machine
