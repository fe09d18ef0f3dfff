// A virtual monotonic clock for tests: sleepMs() advances it at once instead of waiting, and
// every sleep is recorded, so a test can check where each pause of a run falls. Threads may
// read and advance it at once (a module model answering USB requests on its own thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

struct Sleep {
    std::uint64_t atMs; // clock reading when the sleep began
    std::uint32_t ms;
};

class VirtualClock {
public:
    void reset(std::uint64_t startMs = 0) {
        const std::lock_guard lock(mutex_);
        nowMs_ = startMs;
        sleeps_.clear();
    }
    std::uint64_t now() const { return nowMs_; }
    void sleep(std::uint32_t ms) {
        const std::lock_guard lock(mutex_);
        sleeps_.push_back({nowMs_, ms});
        nowMs_ += ms;
    }
    // Read it only while no other thread sleeps.
    const std::vector<Sleep>& sleeps() const { return sleeps_; }

private:
    std::atomic<std::uint64_t> nowMs_{0};
    std::mutex mutex_;
    std::vector<Sleep> sleeps_;
};

// The clock behind monotonicMs() and sleepMs() in executables linked with this layer.
VirtualClock& virtualClock();

} // namespace sim
