#include "pipeline/losses.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pipeline {

namespace {
// A break lies at most a frame before the gap that caused it, and a little after the range the
// reader gives (the reader counts whole blocks).
constexpr std::uint64_t matchSlack = 2 * bytesPerFrame;
} // namespace

const char* causeName(LossCause cause) {
    switch (cause) {
    case LossCause::FrameBreak:
        return "frame break";
    case LossCause::HostOverflow:
        return "host ring overflow";
    case LossCause::ReadError:
        return "USB read error";
    case LossCause::TimeDeficit:
        return "whole frames missing";
    }
    return "?";
}

void LossLedger::addBreak(const FrameBreak& frameBreak) {
    breaks_.push_back(frameBreak);
}

std::uint64_t LossLedger::samplesAt(std::uint64_t position, std::uint64_t samples) const {
    // From the writer's progress: a frame per 64 bytes after the last point before it.
    for (auto p = progress_.rbegin(); p != progress_.rend(); ++p) {
        if (p->first <= position) {
            return std::min(samples, p->second + (position - p->first) / bytesPerFrame);
        }
    }
    if (progress_.empty()) {
        return std::min(samples, position / bytesPerFrame);
    }
    // Before the progress kept: no more than a frame per 64 bytes lies between.
    const auto& [first, atFirst] = progress_.front();
    const std::uint64_t between = (first - position) / bytesPerFrame;
    return std::min(samples, atFirst > between ? atFirst - between : 0);
}

void LossLedger::addNotice(const ReaderNotice& notice, std::uint64_t position,
                           std::uint64_t samples) {
    PendingNotice pending{notice, std::nullopt, std::nullopt, 0};
    // The writer may be past the gap already (the time check reports it some reads late): the
    // sample index there, from the writer's progress.
    if (notice.from <= position) {
        pending.sampleIndex = samplesAt(notice.from, samples);
    }
    if (notice.to <= position) {
        pending.lastSampleIndex = samplesAt(notice.to, samples);
    }
    notices_.push_back(pending);
}

std::uint64_t LossLedger::nextStop(std::uint64_t position) const {
    std::uint64_t stop = UINT64_MAX;
    for (const PendingNotice& n : notices_) {
        if (!n.sampleIndex && n.notice.from > position) {
            stop = std::min(stop, n.notice.from);
        }
        if (!n.lastSampleIndex && n.notice.to > position) {
            stop = std::min(stop, n.notice.to);
        }
    }
    return stop;
}

void LossLedger::advance(std::uint64_t position, std::uint64_t samples,
                         std::vector<LossEvent>& settled) {
    progress_.emplace_back(position, samples);
    while (progress_.size() > 1 && progress_[1].first + 2 * holdBytes_ < position) {
        progress_.pop_front();
    }
    for (PendingNotice& n : notices_) {
        if (!n.sampleIndex && n.notice.from <= position) {
            n.sampleIndex = samples;
        }
        if (!n.lastSampleIndex && n.notice.to <= position) {
            n.lastSampleIndex = samples;
        }
    }
    settle(position, false, samples, settled);
}

void LossLedger::finish(std::uint64_t samples, std::vector<LossEvent>& settled) {
    settle(UINT64_MAX, true, samples, settled);
}

namespace {

// What the time check measured, made whole frames: a gap that the frames do not show is a
// whole number of frames; one that broke a frame is, with the bytes thrown away at the break.
std::optional<std::uint64_t> missingBytes(const ReaderNotice& n, std::uint64_t measured,
                                          std::uint64_t discarded) {
    if (n.cause != LossCause::TimeDeficit && measured == 0) {
        return n.bytesMissing != 0 ? std::optional<std::uint64_t>(n.bytesMissing) : std::nullopt;
    }
    if (measured == 0) {
        return std::nullopt;
    }
    const std::uint64_t frames = (measured + discarded + bytesPerFrame / 2) / bytesPerFrame;
    if (frames * bytesPerFrame <= discarded) {
        return discarded == 0 ? std::optional<std::uint64_t>(bytesPerFrame) : std::nullopt;
    }
    return frames * bytesPerFrame - discarded;
}

bool overlaps(const ReaderNotice& a, const ReaderNotice& b, std::uint64_t slack) {
    return a.from <= b.to + slack && b.from <= a.to + slack;
}

} // namespace

void LossLedger::settle(std::uint64_t position, bool all, std::uint64_t samples,
                        std::vector<LossEvent>& settled) {
    // A failed read that lost data is seen by the time check too: its measurement joins the
    // read's notice, one gap.
    for (auto t = notices_.begin(); t != notices_.end();) {
        const auto read =
            std::find_if(notices_.begin(), notices_.end(), [&](const PendingNotice& r) {
                return r.notice.cause == LossCause::ReadError && r.measured == 0 &&
                       t->notice.cause == LossCause::TimeDeficit &&
                       overlaps(r.notice, t->notice, matchSlack);
            });
        if (read != notices_.end()) {
            read->measured = t->notice.bytesMissing;
            t = notices_.erase(t);
        } else {
            ++t;
        }
    }
    // A notice and a break at the same place become one event. A failed read waits its whole
    // hold for the time check's measurement of it.
    for (auto n = notices_.begin(); n != notices_.end();) {
        const ReaderNotice& rn = n->notice;
        const bool held = all || position >= rn.to + matchSlack + holdBytes_;
        const std::uint64_t measured =
            rn.cause == LossCause::TimeDeficit ? rn.bytesMissing : n->measured;
        const std::uint64_t low = rn.from > matchSlack ? rn.from - matchSlack : 0;
        const auto b = std::find_if(breaks_.begin(), breaks_.end(), [&](const FrameBreak& fb) {
            return fb.streamPosition >= low && fb.streamPosition <= rn.to + matchSlack;
        });
        if (b != breaks_.end() && (held || rn.cause != LossCause::ReadError)) {
            settled.push_back(
                LossEvent{b->sampleIndex, b->streamPosition, b->bytesDiscarded,
                          missingBytes(rn, measured, b->bytesDiscarded),
                          rn.cause == LossCause::TimeDeficit ? LossCause::FrameBreak : rn.cause,
                          rn.status, b->sampleIndex});
            breaks_.erase(b);
            n = notices_.erase(n);
        } else if (held) {
            // No break came for it: whole frames went missing (or nothing was lost, for a
            // read that failed without losing data).
            const std::uint64_t first = n->sampleIndex.value_or(samples);
            const std::uint64_t last = std::max(first, n->lastSampleIndex.value_or(samples));
            settled.push_back(
                LossEvent{first, rn.from, 0, missingBytes(rn, measured, 0), rn.cause, rn.status,
                          rn.cause == LossCause::ReadError && measured == 0 ? first : last});
            n = notices_.erase(n);
        } else {
            ++n;
        }
    }
    // A break waits for a notice whose range holds it.
    const auto awaited = [&](const FrameBreak& fb) {
        return std::any_of(notices_.begin(), notices_.end(), [&](const PendingNotice& n) {
            const std::uint64_t low = n.notice.from > matchSlack ? n.notice.from - matchSlack : 0;
            return fb.streamPosition >= low && fb.streamPosition <= n.notice.to + matchSlack;
        });
    };
    while (!breaks_.empty() && (all || (position >= breaks_.front().streamPosition + holdBytes_ &&
                                        !awaited(breaks_.front())))) {
        const FrameBreak& fb = breaks_.front();
        settled.push_back(LossEvent{fb.sampleIndex, fb.streamPosition, fb.bytesDiscarded,
                                    std::nullopt, LossCause::FrameBreak, 0, fb.sampleIndex});
        breaks_.pop_front();
    }
    std::sort(settled.begin(), settled.end(), [](const LossEvent& a, const LossEvent& b) {
        return a.streamPosition < b.streamPosition;
    });
}

} // namespace pipeline
