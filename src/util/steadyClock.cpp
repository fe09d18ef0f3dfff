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
    // batch wake-ups. A run makes over 200 short pauses in a row, and every extra microsecond
    // lengthens it; a slack of 1 ns asks for the deadline itself.
    thread_local const bool tightSlack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    static_cast<void>(tightSlack);
#endif
    // sleep_for may return early on some platforms (a signal, a coarse timer): keep sleeping
    // until the deadline on the steady clock has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(deadline - now);
    }
}
