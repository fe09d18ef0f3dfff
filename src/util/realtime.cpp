/*
 * Asks the system for a time-critical thread and for memory that stays resident, and words
 * whatever it refused. The preprocessor picks a Windows or a POSIX set of the same three
 * functions. request records both outcomes in a Grant, refusal turns that Grant into messages, and
 * release undoes the memory locks but leaves the thread's priority alone. The priority goes to the
 * calling thread, so request has to run on the thread that needs it. A refusal is only recorded,
 * and the caller can carry on without the grant.
 */
#include "util/realtime.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace realtime {

namespace {

std::string errorText(int error) {
#if defined(_WIN32)
    char text[256] = {};
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string said(text, n);
    // System messages usually end in a full stop and a line break, which would split the sentence
    // when the text is put in parentheses.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.')) {
        said.pop_back();
    }
    // FormatMessageA returns 0 for a code it has no text for, so code 1234 would then read "error
    // 1234".
    return said.empty() ? "error " + std::to_string(error) : said;
#else
    return std::strerror(error);
#endif
}

#if !defined(_WIN32)
// The path of the running program, for the setcap line; its name alone when it cannot be read.
std::string executablePath(const std::string& program) {
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A result
    // of 0 or less falls back to the program's name.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : program;
}

// Whole KiB, rounded down: 8388608 bytes gives "8192 KiB". The unlimited value is a marker, not a
// size, so it is tested before the division.
std::string kibibytes(rlim_t bytes) {
    return bytes == RLIM_INFINITY ? std::string("unlimited")
                                  : std::to_string(bytes / 1024) + " KiB";
}
#endif

} // namespace

#if defined(_WIN32)

Grant request(std::span<const Region> regions) {
    Grant grant;
    // Open to every user: the time-critical level of the process's priority class.
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0) {
        grant.scheduled = true;
        grant.priority = THREAD_PRIORITY_TIME_CRITICAL;
    } else {
        grant.scheduleError = static_cast<int>(GetLastError());
    }
    // A process may lock only what its minimum working set holds: it is grown by the regions.
    SIZE_T total = 0;
    for (const Region& r : regions) {
        total += r.bytes;
    }
    SIZE_T least = 0;
    SIZE_T most = 0;
    HANDLE process = GetCurrentProcess();
    grant.locked = true;
    // Both limits grow, and the maximum stays above the minimum. With least 200, most 1400 and
    // total 1000, the new minimum is 1200 and the new maximum 1400 + 1000 = 2400.
    if (GetProcessWorkingSetSize(process, &least, &most) == 0 ||
        SetProcessWorkingSetSize(process, least + total, std::max(most, least + total) + total) ==
            0) {
        grant.locked = false;
        grant.lockError = static_cast<int>(GetLastError());
        // Without the larger working set no lock is tried, but the priority result already
        // recorded still reaches the caller.
        return grant;
    }
    for (const Region& r : regions) {
        if (r.bytes != 0 && VirtualLock(const_cast<void*>(r.data), r.bytes) == 0) {
            grant.locked = false;
            grant.lockError = static_cast<int>(GetLastError());
            break;
        }
    }
    return grant;
}

void release(std::span<const Region> regions) {
    for (const Region& r : regions) {
        if (r.bytes != 0) {
            VirtualUnlock(const_cast<void*>(r.data), r.bytes);
        }
    }
}

// Each refused part adds its own line, and the closing line on the consequences follows only if
// there was one. An empty string means that both were granted.
std::string refusal(const Grant& grant, const std::string& program) {
    std::string said;
    if (!grant.scheduled) {
        said += program +
                ": the module's reader runs at normal priority (time-critical priority "
                "refused: " +
                errorText(grant.scheduleError) + ")\n";
    }
    if (!grant.locked) {
        said += program + ": the reader's buffers are not locked in memory (VirtualLock: " +
                errorText(grant.lockError) + ")\n";
    }
    if (!said.empty()) {
        said += program + ": a busy machine may then delay the reader past the 5 ms the module "
                          "holds at the top rate, and bytes are lost (each loss is reported); "
                          "--no-realtime asks for neither and says nothing\n";
    }
    return said;
}

#else

Grant request(std::span<const Region> regions) {
    Grant grant;
    // A readerPriority below the system's lowest SCHED_FIFO level is raised to that level, since a
    // lower value would be rejected as invalid.
    int priority = std::max(readerPriority, sched_get_priority_min(SCHED_FIFO));
    sched_param param{};
    param.sched_priority = priority;
    // pthread_setschedparam returns its error code and does not report through errno, so the
    // result itself is kept.
    int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    rlimit rtprio{};
    // Without CAP_SYS_NICE a process may take SCHED_FIFO up to its RLIMIT_RTPRIO (limits.conf).
    if (error == EPERM && getrlimit(RLIMIT_RTPRIO, &rtprio) == 0 && rtprio.rlim_cur != 0 &&
        rtprio.rlim_cur < static_cast<rlim_t>(priority)) {
        // The second try asks for exactly what the limit allows: if 50 was refused and the limit
        // is 10, it asks for 10. A limit of 0 allows no real-time priority, so no second try is
        // made.
        priority = static_cast<int>(rtprio.rlim_cur);
        param.sched_priority = priority;
        error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    grant.scheduled = error == 0;
    // This is the priority really obtained, which may be below readerPriority; 0 means that none
    // was granted.
    grant.priority = error == 0 ? priority : 0;
    grant.scheduleError = error;
    grant.locked = true;
    for (const Region& r : regions) {
        if (r.bytes != 0 && mlock(r.data, r.bytes) != 0) {
            grant.locked = false;
            // errno is saved before release runs, because the munlock calls there may overwrite
            // it.
            grant.lockError = errno;
            // Nothing half-locked: what was locked counts against the limit for nothing.
            release(regions);
            break;
        }
    }
    return grant;
}

// Locks work on whole pages and do not nest: one munlock undoes any number of mlock calls, also
// for another buffer sharing the page. Results are ignored, as request also calls this when some
// regions were never locked.
void release(std::span<const Region> regions) {
    for (const Region& r : regions) {
        if (r.bytes != 0) {
            munlock(r.data, r.bytes);
        }
    }
}

std::string refusal(const Grant& grant, const std::string& program) {
    if (grant.scheduled && grant.locked) {
        return {};
    }
    rlimit rtprio{};
    rlimit memlock{};
    // The limits are read when the message is made, not when the request was refused, so a change
    // in between shows here.
    getrlimit(RLIMIT_RTPRIO, &rtprio);
    getrlimit(RLIMIT_MEMLOCK, &memlock);
    std::string said;
    if (!grant.scheduled) {
        said += program +
                ": the module's reader runs at normal priority: real-time scheduling "
                "(SCHED_FIFO " +
                std::to_string(readerPriority) + ") was refused (" +
                errorText(grant.scheduleError) + "; RLIMIT_RTPRIO " +
                std::to_string(static_cast<unsigned long long>(rtprio.rlim_cur)) +
                ", no CAP_SYS_NICE)\n";
    }
    if (!grant.locked) {
        said += program + ": the reader's buffers are not locked in memory: mlock was refused (" +
                errorText(grant.lockError) + "; RLIMIT_MEMLOCK " + kibibytes(memlock.rlim_cur) +
                ", no CAP_IPC_LOCK)\n";
    }
    // At least one part was refused if this point is reached, so the advice is added
    // unconditionally. The limits.conf memlock value is in KiB, the unit that kibibytes prints for
    // the current limit.
    said += program +
            ": a busy machine may then delay the reader past the 5 ms the module's "
            "buffer holds at the top rate, and bytes are lost (each loss is reported). "
            "To allow it: sudo setcap cap_sys_nice,cap_ipc_lock+ep " +
            executablePath(program) +
            ", or lines in /etc/security/limits.conf for your user: \"USER - rtprio " +
            std::to_string(readerPriority) +
            "\" and \"USER - memlock 8192\" (then log in again). --no-realtime asks for "
            "neither and says nothing\n";
    return said;
}

#endif

} // namespace realtime
