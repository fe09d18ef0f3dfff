#include "util/clock.h"

#include <chrono>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

std::uint64_t monotonicMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

#ifdef _WIN32
namespace {
// Windows wakes a sleeping thread on its system timer tick, 15.6 ms by default, so a 25 ms
// control-port phase would last up to 31 ms. A high-resolution waitable timer (Windows 10 1803
// and later) wakes on time without changing the tick for the whole system; where there is none,
// the plain sleep below still never ends early.
constexpr DWORD highResolutionTimer = 0x00000002; // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

bool waitOnTimer(std::chrono::steady_clock::duration remaining) {
    static const HANDLE timer =
        CreateWaitableTimerExW(nullptr, nullptr, highResolutionTimer, TIMER_ALL_ACCESS);
    if (timer == nullptr) {
        return false;
    }
    LARGE_INTEGER due;
    // Relative time, in 100 ns units.
    due.QuadPart = -static_cast<LONGLONG>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count() / 100);
    if (due.QuadPart == 0) {
        due.QuadPart = -1;
    }
    return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0 &&
           WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
}
} // namespace
#endif

namespace {

// Sleeps until `ms` from now has passed on the steady clock, the last `awake` of it spent
// yielding the processor instead.
void sleepUntil(std::uint32_t ms, std::chrono::microseconds awake) {
#ifdef __linux__
    // Linux may let a sleep run up to 50 us past its deadline (the thread's timer slack) to
    // batch wake-ups. A run makes over a hundred short pauses in a row, and every extra
    // microsecond lengthens it; a slack of 1 ns asks for the deadline itself.
    thread_local const bool tightSlack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    static_cast<void>(tightSlack);
#endif
    // sleep_for may return early on some platforms (a signal, a coarse timer): keep sleeping
    // until the deadline on the steady clock has passed.
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(ms);
    for (auto now = steady_clock::now(); now < deadline; now = steady_clock::now()) {
#ifdef _WIN32
        if (waitOnTimer(deadline - now)) {
            continue;
        }
#endif
        if (deadline - now > awake) {
            std::this_thread::sleep_for(deadline - now - awake);
        } else {
            std::this_thread::yield();
        }
    }
}

} // namespace

void sleepMs(std::uint32_t ms) {
    // sleep_for returns late: the wake-up takes a fifth of a millisecond or more on a virtual
    // machine, 1% of a 25 ms clock phase. So the thread sleeps until just before the deadline
    // and yields the last fraction of a millisecond away.
    sleepUntil(ms, std::chrono::microseconds(500));
}

void waitMs(std::uint32_t ms) {
    sleepUntil(ms, std::chrono::microseconds(0));
}
