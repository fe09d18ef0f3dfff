// A virtual monotonic clock for tests: sleepMs() advances it at once instead of waiting, and
// every sleep is recorded, so a test can check where each pause of a run falls.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct Sleep {
    std::uint64_t atMs; // clock reading when the sleep began
    std::uint32_t ms;
};

class VirtualClock {
public:
    void reset(std::uint64_t startMs = 0) {
        nowMs_ = startMs;
        sleeps_.clear();
    }
    std::uint64_t now() const { return nowMs_; }
    void sleep(std::uint32_t ms) {
        sleeps_.push_back({nowMs_, ms});
        nowMs_ += ms;
    }
    const std::vector<Sleep>& sleeps() const { return sleeps_; }

private:
    std::uint64_t nowMs_ = 0;
    std::vector<Sleep> sleeps_;
};

// The clock behind monotonicMs() and sleepMs() in executables linked with this layer.
VirtualClock& virtualClock();

} // namespace sim
