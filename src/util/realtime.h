// Real-time service for a thread that must not be kept waiting: the module's reader. At the top
// rate the module's 66,560-byte buffer holds 5.3 ms of stream, so one scheduling delay of the
// reader longer than that loses bytes. The reader asks for a real-time scheduling class and for
// the memory it writes to be locked (no page fault in the middle of a read); the system grants
// either only to a privileged process, and a refusal is not an error: the program runs on at
// normal priority and says once what it could not have and how to allow it.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace realtime {

// Linux: SCHED_FIFO at this priority, or at the process's RLIMIT_RTPRIO when that is lower. It
// is modest on purpose: above every normal thread (all that matters against a busy machine), and
// below the kernel's threaded interrupt handlers (50) and audio servers' ranges, which may need to
// pre-empt it. The reader spends its time blocked in reads, so it starves nothing.
inline constexpr int readerPriority = 10;

// What the system granted the calling thread.
struct Grant {
    bool scheduled = false; // Linux: SCHED_FIFO; Windows: THREAD_PRIORITY_TIME_CRITICAL
    int priority = 0;       // the priority granted
    int scheduleError = 0;  // errno (Windows: GetLastError()) of the refusal
    bool locked = false;    // every region asked for is locked in memory
    int lockError = 0;      // errno (Windows: GetLastError()) of the refusal
};

struct Region {
    const void* data = nullptr;
    std::size_t bytes = 0;
};

// Asks for the calling thread to be scheduled in real time and for `regions` (the buffers it
// writes) to be locked in memory: locked pages are faulted in now and never paged out. The whole
// process is not locked (mlockall): the live bench's HTTP threads would lock their stacks whole,
// far past the usual RLIMIT_MEMLOCK of 8 MiB. Either request may be refused; nothing is undone.
Grant request(std::span<const Region> regions);

// Unlocks what request() locked (a freed heap block stays locked otherwise).
void release(std::span<const Region> regions);

// What was refused and what the user can do to allow it, as one message for the program's
// standard error (ending in a newline); empty when everything was granted.
std::string refusal(const Grant& grant, const std::string& program);

} // namespace realtime
