#include "pipeline/losses.h"

#include <algorithm>
#include <cstdint>

namespace pipeline {

namespace {
// A break lies at most a frame before the gap that caused it, and a little after the range the
// reader gives (the reader counts whole blocks).
constexpr std::uint64_t matchSlack = 2 * bytesPerFrame;
constexpr std::uint64_t baselineMs = 10000;
constexpr std::uint64_t warmUpMs = 1000;
constexpr std::size_t maxRecent = 4096;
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

void LossLedger::addNotice(const ReaderNotice& notice, std::uint64_t position,
                           std::uint64_t samples) {
    PendingNotice pending{notice, std::nullopt};
    if (notice.from <= position) {
        // The writer is past the gap already (the time check reports it some reads late): the
        // sample index there, from the writer's progress, a frame per 64 bytes after the last
        // point before it.
        pending.sampleIndex = samples;
        for (auto p = progress_.rbegin(); p != progress_.rend(); ++p) {
            if (p->first <= notice.from) {
                pending.sampleIndex =
                    std::min(samples, p->second + (notice.from - p->first) / bytesPerFrame);
                break;
            }
        }
    }
    notices_.push_back(pending);
}

std::uint64_t LossLedger::nextStop(std::uint64_t position) const {
    std::uint64_t stop = UINT64_MAX;
    for (const PendingNotice& n : notices_) {
        if (!n.sampleIndex && n.notice.from > position) {
            stop = std::min(stop, n.notice.from);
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
    }
    settle(position, false, samples, settled);
}

void LossLedger::finish(std::uint64_t samples, std::vector<LossEvent>& settled) {
    settle(UINT64_MAX, true, samples, settled);
}

void LossLedger::settle(std::uint64_t position, bool all, std::uint64_t samples,
                        std::vector<LossEvent>& settled) {
    // A notice and a break at the same place become one event.
    for (auto n = notices_.begin(); n != notices_.end();) {
        const ReaderNotice& rn = n->notice;
        const std::uint64_t low = rn.from > matchSlack ? rn.from - matchSlack : 0;
        const auto b = std::find_if(breaks_.begin(), breaks_.end(), [&](const FrameBreak& fb) {
            return fb.streamPosition >= low && fb.streamPosition <= rn.to + matchSlack;
        });
        if (b != breaks_.end()) {
            settled.push_back(LossEvent{
                b->sampleIndex, b->streamPosition, b->bytesDiscarded,
                rn.bytesMissing != 0 ? std::optional<std::uint64_t>(rn.bytesMissing) : std::nullopt,
                rn.cause == LossCause::TimeDeficit ? LossCause::FrameBreak : rn.cause, rn.status});
            breaks_.erase(b);
            n = notices_.erase(n);
        } else if (all || position >= rn.to + matchSlack + holdBytes_) {
            // No break came for it: whole frames went missing (or nothing was lost, for a
            // read that failed without losing data).
            settled.push_back(LossEvent{
                n->sampleIndex.value_or(samples), rn.from, 0,
                rn.bytesMissing != 0 ? std::optional<std::uint64_t>(rn.bytesMissing) : std::nullopt,
                rn.cause, rn.status});
            n = notices_.erase(n);
        } else {
            ++n;
        }
    }
    while (!breaks_.empty() && (all || position >= breaks_.front().streamPosition + holdBytes_)) {
        const FrameBreak& fb = breaks_.front();
        settled.push_back(LossEvent{fb.sampleIndex, fb.streamPosition, fb.bytesDiscarded,
                                    std::nullopt, LossCause::FrameBreak, 0});
        breaks_.pop_front();
    }
    std::sort(settled.begin(), settled.end(), [](const LossEvent& a, const LossEvent& b) {
        return a.streamPosition < b.streamPosition;
    });
}

TimeCheck::TimeCheck(double byteRateHz, std::uint64_t startMs, std::uint32_t chipBufferBytes)
    : byteRateHz_(byteRateHz), startMs_(startMs),
      // One millisecond of stream each way for the clock's granularity, and the chip's buffer.
      startAllowance_(static_cast<std::int64_t>(2 * byteRateHz / 1000) + chipBufferBytes) {}

std::optional<TimeCheck::Deficit> TimeCheck::check(std::uint64_t nowMs, std::uint64_t received,
                                                   std::uint64_t queued, std::uint64_t position) {
    const std::uint64_t elapsed = nowMs > startMs_ ? nowMs - startMs_ : 0;
    const auto expected =
        static_cast<std::int64_t>(static_cast<double>(elapsed) * byteRateHz_ / 1000.0);
    const std::int64_t deficit = expected - static_cast<std::int64_t>(received + queued) -
                                 static_cast<std::int64_t>(reported_);
    const std::uint64_t previousPosition = lastPosition_;
    lastPosition_ = position;
    while (!recent_.empty() &&
           (recent_.size() >= maxRecent || recent_.front().first + baselineMs < nowMs)) {
        recent_.pop_front();
    }
    std::int64_t baseline = 0;
    for (const auto& [at, d] : recent_) {
        baseline = std::max(baseline, d);
    }
    if (pendingChecks_ > 0) {
        baseline = pendingBaseline_;
    }
    const std::int64_t threshold =
        baseline + bytesPerFrame + (elapsed < warmUpMs ? startAllowance_ : 0);
    if (deficit < threshold) {
        // Not (or no longer) a gap: what looked like one was the clock's jitter.
        for (const auto& v : pendingValues_) {
            recent_.push_back(v);
        }
        pendingValues_.clear();
        pendingChecks_ = 0;
        recent_.emplace_back(nowMs, deficit);
        return std::nullopt;
    }
    if (pendingChecks_ == 0) {
        pendingBaseline_ = baseline;
        pendingMin_ = deficit;
        pendingFrom_ = previousPosition;
    }
    pendingMin_ = std::min(pendingMin_, deficit);
    pendingValues_.emplace_back(nowMs, deficit);
    if (++pendingChecks_ < confirmations) {
        return std::nullopt;
    }
    const auto missing = static_cast<std::uint64_t>(pendingMin_ - pendingBaseline_);
    reported_ += missing;
    for (const auto& [at, d] : pendingValues_) {
        recent_.emplace_back(at, d - static_cast<std::int64_t>(missing));
    }
    pendingValues_.clear();
    pendingChecks_ = 0;
    return Deficit{missing, pendingFrom_};
}

} // namespace pipeline
