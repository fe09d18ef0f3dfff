#include "util/clock.h"

#include <chrono>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

std::uint64_t monotonicMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void sleepMs(std::uint32_t ms) {
#ifdef __linux__
    // Linux may let a sleep run up to 50 us past its deadline (the thread's timer slack) to
    // batch wake-ups. A run makes over a hundred short pauses in a row, and every extra
    // microsecond lengthens it; a slack of 1 ns asks for the deadline itself.
    thread_local const bool tightSlack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    static_cast<void>(tightSlack);
#endif
    // sleep_for may return early on some platforms (a signal, a coarse timer): keep sleeping
    // until the deadline on the steady clock has passed. It also returns late: the wake-up
    // takes a fifth of a millisecond or more on a virtual machine, 1% of a 25 ms clock phase.
    // So the thread sleeps until just before the deadline and yields the last fraction of a
    // millisecond away.
    using namespace std::chrono;
    constexpr auto wakeUpMargin = microseconds(500);
    const auto deadline = steady_clock::now() + milliseconds(ms);
    for (auto now = steady_clock::now(); now < deadline; now = steady_clock::now()) {
        if (deadline - now > wakeUpMargin) {
            std::this_thread::sleep_for(deadline - now - wakeUpMargin);
        } else {
            std::this_thread::yield();
        }
    }
}
