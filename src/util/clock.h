// Time as the tool sees it: a monotonic millisecond clock and a blocking sleep.
//
// The implementation is chosen at link time: the steady clock of the operating system for the
// tool itself, a virtual clock for tests that run the whole sequence without waiting.
#pragma once

#include <cstdint>

// Milliseconds on a monotonic clock; only differences are meaningful.
std::uint64_t monotonicMs();

// Blocks the calling thread for at least `ms` whole milliseconds of the monotonic clock.
void sleepMs(std::uint32_t ms);
