// A virtual monotonic clock for tests: sleepMs() advances it at once instead of waiting, and
// every sleep is recorded, so a test can check where each pause of a run falls.
//
// Threads may read and advance it at the same time (a recorder's reader and writer): each
// sleep moves the one clock on by its length.
#pragma once

#include <atomic>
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
        const Guard guard(busy_);
        nowMs_ = startMs;
        sleeps_.clear();
    }
    std::uint64_t now() const { return nowMs_; }
    void sleep(std::uint32_t ms) {
        const Guard guard(busy_);
        sleeps_.push_back({nowMs_, ms});
        nowMs_ += ms;
    }
    // Read it while no other thread sleeps.
    const std::vector<Sleep>& sleeps() const { return sleeps_; }

private:
    // Held only for a push onto sleeps_, so a spin costs nothing worth a mutex (which the
    // win32 thread model of mingw-w64 lacks).
    class Guard {
    public:
        explicit Guard(std::atomic_flag& flag) : flag_(flag) {
            while (flag_.test_and_set(std::memory_order_acquire)) {
            }
        }
        ~Guard() { flag_.clear(std::memory_order_release); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        std::atomic_flag& flag_;
    };

    std::atomic<std::uint64_t> nowMs_ = 0;
    std::atomic_flag busy_;
    std::vector<Sleep> sleeps_;
};

// The clock behind monotonicMs() and sleepMs() in executables linked with this layer.
VirtualClock& virtualClock();

} // namespace sim
