#include "platform/sim/virtualClock.h"

#include "util/clock.h"

namespace sim {
VirtualClock& virtualClock() {
    static VirtualClock clock;
    return clock;
}
} // namespace sim

std::uint64_t monotonicMs() {
    return sim::virtualClock().now();
}
void sleepMs(std::uint32_t ms) {
    sim::virtualClock().sleep(ms);
}
// On this clock no wait is late: the same as sleepMs.
void waitMs(std::uint32_t ms) {
    sim::virtualClock().sleep(ms);
}
