// Time as the tool sees it: a monotonic millisecond clock and a blocking sleep.
//
// The implementation is chosen at link time: the steady clock of the operating system for the
// tool itself, a virtual clock for tests that run the whole sequence without waiting.
#pragma once

#include <cstdint>

// Milliseconds on a monotonic clock; only differences are meaningful.
std::uint64_t monotonicMs();

// Blocks the calling thread for at least `ms` whole milliseconds of the monotonic clock, and
// returns as close to the deadline as the system allows: the last fraction of a millisecond is
// spent awake (a control-port phase of a few milliseconds keeps its length).
void sleepMs(std::uint32_t ms);

// Blocks the calling thread for at least `ms` whole milliseconds too, asleep all the while: it may
// return up to the scheduler's wake-up latency late (a few tenths of a millisecond), and costs no
// processor time. For waits that run all the time, where whatever came meanwhile is taken as well
// (the simulated module's reads).
void waitMs(std::uint32_t ms);
