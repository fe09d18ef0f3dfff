// What a long-running program sets up about its process where Linux and Windows differ: its
// heap and the null device (the signals that stop it: stopRequests.h; the browser: browser.h).
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace processes {

// The file that takes what is written and keeps nothing.
inline const char* nullDevice() {
#if defined(_WIN32)
    return "NUL";
#else
    return "/dev/null";
#endif
}

// The live view takes and frees blocks of a few hundred kilobytes ten times a second: glibc's
// heap is told to keep them (elsewhere the C runtime's heap is left as it is).
inline void keepFreedBlocks() {
#if defined(__GLIBC__)
    // Kept on the heap rather than mapped and unmapped each time: unmapping takes the process's
    // memory map lock, which the reader thread's page faults then wait for, and the module
    // holds only milliseconds of stream at the top rate.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // With that, an arena keeps what it frees. glibc gives threads up to 8 arenas per core,
    // and the server's workers take turns at the page loads: each arena they reach keeps the
    // blocks of the requests it served, and the process grew by megabytes per page load. Two
    // arenas hold what the threads free for the next request, whatever the number of loads.
    mallopt(M_ARENA_MAX, 2);
#endif
}

} // namespace processes
