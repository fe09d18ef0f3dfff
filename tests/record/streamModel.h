// A model of the module's stream as the host's reader sees it, for the time check: the ADC
// produces bytes `ppm` fast (negative: slow) against the host's clock, the bytes of the gaps
// never arrive, and the host reads 64 KiB blocks. Each read returns once its bytes have arrived,
// up to `lateMs` later on a busy host (1 read in 100 up to 20 ms), the host's clock reads whole
// milliseconds, the stream starts within a millisecond of the tick the reader takes as its
// start, and the chip keeps up to half a USB packet that no call sees. With exact = true it is
// the simulated bench on virtual time: no lateness, nothing held, the start on a tick.
#pragma once

#include "pipeline/losses.h"
#include "pipeline/timeCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace streammodel {

// Gaps in produced stream bytes; `offset` is the first byte lost.
struct Gap {
    std::uint64_t offset;
    std::uint64_t count;
};

struct Model {
    double frameRateHz;
    double ppm;
    bool exact;
    unsigned seed = 1;
};

struct Run {
    std::vector<pipeline::TimeCheck::Deficit> found;
    std::uint64_t endPosition = 0; // bytes handed on when the recording ended
};

inline Run runModel(const Model& m, double seconds, std::vector<Gap> gaps) {
    std::sort(gaps.begin(), gaps.end(),
              [](const Gap& a, const Gap& b) { return a.offset < b.offset; });
    const double nominal = m.frameRateHz * 64;
    const double rate = nominal * (1 + m.ppm * 1e-6) / 1000; // bytes per ms of host time
    std::mt19937 random(m.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    // The stream starts at `t0` on the host's clock; the reader's start is the tick it reads.
    const double t0 = m.exact ? 0 : unit(random);
    const std::uint64_t startMs = m.exact ? 0 : static_cast<std::uint64_t>(t0 + 0.5 * unit(random));
    const auto lostBefore = [&](double produced) {
        double lost = 0;
        for (const Gap& g : gaps) {
            lost += std::clamp(produced - static_cast<double>(g.offset), 0.0,
                               static_cast<double>(g.count));
        }
        return lost;
    };
    const auto producedFor = [&](double arrived) { // gaps in stream order
        double produced = arrived;
        for (const Gap& g : gaps) {
            if (produced >= static_cast<double>(g.offset)) {
                produced += static_cast<double>(g.count);
            }
        }
        return produced;
    };
    pipeline::TimeCheck check(nominal, startMs);
    Run run;
    double received = 0;
    const double endMs = seconds * 1000;
    const auto readAt = [&](double returnMs, bool exactRead) {
        received += 65536;
        const double produced = std::floor((returnMs - t0) * rate);
        const double held = exactRead ? 0 : std::min(256.0 * unit(random), produced);
        const double arrived = produced - held - lostBefore(produced - held);
        const auto queued = static_cast<std::uint64_t>(std::max(0.0, arrived - received));
        const auto r = static_cast<std::uint64_t>(received);
        if (const auto d = check.check(static_cast<std::uint64_t>(returnMs), r, queued, r)) {
            run.found.push_back(*d);
        }
    };
    // As the reader does at the end: it reads on (the bytes are dropped) while a step is
    // unsettled, for reportWithinMs at most, then finishes.
    const double settleUntil = endMs + pipeline::TimeCheck::reportWithinMs;
    for (;;) {
        const double readyMs = t0 + producedFor(received + 65536) / rate;
        double late = 0;
        if (!m.exact) {
            late = unit(random) < 0.01 ? 20 * unit(random) : 2 * unit(random);
        }
        const double returnMs = m.exact ? std::ceil(readyMs) : readyMs + late;
        if (returnMs > endMs && run.endPosition == 0) {
            run.endPosition = static_cast<std::uint64_t>(received);
        }
        if (returnMs > endMs && (!check.unsettled() || returnMs > settleUntil)) {
            break;
        }
        readAt(returnMs, m.exact);
    }
    for (const auto& d : check.finish()) {
        run.found.push_back(d);
    }
    return run;
}

// Reports whose ranges meet, merged as the ledger merges their notices.
inline std::vector<pipeline::TimeCheck::Deficit>
mergeMeeting(std::vector<pipeline::TimeCheck::Deficit> found) {
    std::vector<pipeline::TimeCheck::Deficit> merged;
    for (const auto& d : found) {
        auto meeting = std::find_if(merged.begin(), merged.end(), [&](const auto& m) {
            return d.fromPosition <= m.toPosition && m.fromPosition <= d.toPosition;
        });
        if (meeting == merged.end()) {
            merged.push_back(d);
        } else {
            meeting->bytes += d.bytes;
            meeting->fromPosition = std::min(meeting->fromPosition, d.fromPosition);
            meeting->toPosition = std::max(meeting->toPosition, d.toPosition);
        }
    }
    return merged;
}

// Where each gap lies in the bytes that arrived: the position of the first byte after it.
inline std::vector<std::uint64_t> arrivedPositions(const std::vector<Gap>& gaps) {
    std::vector<Gap> sorted = gaps;
    std::sort(sorted.begin(), sorted.end(),
              [](const Gap& a, const Gap& b) { return a.offset < b.offset; });
    std::vector<std::uint64_t> at;
    std::uint64_t lost = 0;
    for (const Gap& g : sorted) {
        at.push_back(g.offset - lost);
        lost += g.count;
    }
    return at;
}

} // namespace streammodel
