// What a long-running program sets up about its process where Linux and Windows differ: the
// signals that stop it, its heap, the null device, and starting the system's browser.
#pragma once

#include <csignal>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/types.h>
extern char** environ;
#endif

namespace processes {

// `stop` on Ctrl-C and SIGTERM, and SIGHUP where there is one (the terminal closed). A write to
// a closed socket or past the file size limit then fails with an error the program reports,
// instead of ending the process (POSIX's SIGPIPE and SIGXFSZ; Windows has neither).
inline void onStopSignals(void (*stop)(int)) {
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
#if !defined(_WIN32)
    std::signal(SIGHUP, stop);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// The file that takes what is written and keeps nothing.
inline const char* nullDevice() {
#if defined(_WIN32)
    return "NUL";
#else
    return "/dev/null";
#endif
}

// The name of the program that opens a URL in the system's browser; empty where the program
// cannot start one.
inline const char* browserStarter() {
#if defined(_WIN32)
    return "";
#else
    return "xdg-open";
#endif
}

// Starts the system's browser on `url`, without waiting for it; false when it cannot.
inline bool startBrowser(const std::string& url) {
#if defined(_WIN32)
    (void)url;
    return false;
#else
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    return posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv),
                        environ) == 0;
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
