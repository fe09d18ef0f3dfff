/*
 * Counts library calls, in total and by function, and tells which scheduled failure, if any, hits
 * the call counted last. count() has to run before match(), which compares each fault's occurrence
 * with the calls counted since it was added.
 */
#include "platform/sim/faults.h"

namespace sim {

void FaultTable::clear() {
    callCount_ = 0;
    perCall_.fill(0);
    faults_.clear();
}

void FaultTable::add(Fault fault) {
    const std::uint32_t before =
        fault.call ? perCall_[static_cast<std::size_t>(*fault.call)] : callCount_;
    faults_.push_back({fault, before});
}

void FaultTable::count(Call call) {
    ++callCount_;
    ++perCall_[static_cast<std::size_t>(call)];
}

std::optional<FT_STATUS> FaultTable::match(Call call) const {
    for (const auto& [f, callsBefore] : faults_) {
        if (f.call && *f.call != call) {
            continue;
        }
        // A fault on the third read from now, added after 2 reads, matches once 5 reads are
        // counted: 5 - 2 = 3.
        const std::uint32_t seen =
            (f.call ? perCall_[static_cast<std::size_t>(call)] : callCount_) - callsBefore;
        if (f.occurrence == 0 || f.occurrence == seen) {
            return f.status;
        }
    }
    return std::nullopt;
}

} // namespace sim
