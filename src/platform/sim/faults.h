// Failures scheduled on the simulated module's library calls.
#pragma once

#include "platform/sim/callLog.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// A scheduled failure: the matching call fails with `status` and has no other effect. Faults
// are checked before anything else, in the order they were added. Occurrences count the
// matching calls made since the fault was added (failed ones included), so a fault set up
// before the run counts the calls of the whole run.
struct Fault {
    std::optional<Call> call; // which function; empty for "any library call"
    std::uint32_t occurrence; // 1 = first matching call; 0 = every matching call
    FT_STATUS status;
};

// The calls counted so far and the faults scheduled on them.
class FaultTable {
public:
    void clear();
    void add(Fault fault);
    // Counts a call as it arrives.
    void count(Call call);
    // The status of the first fault that the call counted last matches.
    std::optional<FT_STATUS> match(Call call) const;
    std::uint32_t callCount() const { return callCount_; }

private:
    struct Scheduled {
        Fault fault;
        std::uint32_t callsBefore; // matching calls made before it was added
    };
    std::uint32_t callCount_ = 0;
    std::array<std::uint32_t, callKinds> perCall_{};
    std::vector<Scheduled> faults_;
};

} // namespace sim
