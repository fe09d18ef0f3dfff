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

std::optional<LossEvent> withinRecording(const LossEvent& e, std::uint64_t end) {
    if (end == 0) {
        return std::nullopt;
    }
    if (e.sampleIndex < end) {
        LossEvent in = e;
        in.lastSampleIndex = std::min(in.lastSampleIndex, end - 1);
        if (in.measuredOver) {
            in.measuredOver->last = std::min(in.measuredOver->last, end - 1);
        }
        return in;
    }
    if (e.measuredOver && e.measuredOver->first < end) {
        return LossEvent{e.measuredOver->first,
                         e.streamPosition,
                         0,
                         std::nullopt,
                         LossCause::TimeDeficit,
                         0,
                         end - 1};
    }
    return std::nullopt;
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
    // Two steps of the time check whose ranges meet are one gap as far as the clock can tell
    // (a step it measured in two parts): one notice, its range both, its size the sum.
    if (notice.cause == LossCause::TimeDeficit) {
        for (PendingNotice& n : notices_) {
            if (n.notice.cause == LossCause::TimeDeficit && notice.from <= n.notice.to &&
                n.notice.from <= notice.to) {
                if (notice.from < n.notice.from) {
                    n.notice.from = notice.from;
                    n.sampleIndex.reset();
                }
                if (notice.to > n.notice.to) {
                    n.notice.to = notice.to;
                    n.lastSampleIndex.reset();
                }
                n.notice.bytesMissing += notice.bytesMissing;
                if (!n.sampleIndex && n.notice.from <= position) {
                    n.sampleIndex = samplesAt(n.notice.from, samples);
                }
                if (!n.lastSampleIndex && n.notice.to <= position) {
                    n.lastSampleIndex = samplesAt(n.notice.to, samples);
                }
                return;
            }
        }
    }
    PendingNotice pending{notice,       std::nullopt, std::nullopt, 0,
                          std::nullopt, std::nullopt, std::nullopt};
    // The writer may be past the gap already (the time check reports it some reads late): the
    // sample index there, from the writer's progress.
    // Where the writer stands, its count is exact.
    if (notice.from <= position) {
        pending.sampleIndex = notice.from == position ? samples : samplesAt(notice.from, samples);
    }
    if (notice.to <= position) {
        pending.lastSampleIndex = notice.to == position ? samples : samplesAt(notice.to, samples);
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
        if (n.over && !n.overFirst && n.over->first > position) {
            stop = std::min(stop, n.over->first);
        }
        if (n.over && !n.overLast && n.over->second > position) {
            stop = std::min(stop, n.over->second);
        }
    }
    return stop;
}

void LossLedger::advance(std::uint64_t position, std::uint64_t samples,
                         std::vector<LossEvent>& settled) {
    progress_.emplace_back(position, samples);
    while (progress_.size() > 1 && progress_[1].first + 2 * releaseBytes_ < position) {
        progress_.pop_front();
    }
    for (PendingNotice& n : notices_) {
        if (!n.sampleIndex && n.notice.from <= position) {
            n.sampleIndex = samples;
        }
        if (!n.lastSampleIndex && n.notice.to <= position) {
            n.lastSampleIndex = samples;
        }
        if (n.over && !n.overFirst && n.over->first <= position) {
            n.overFirst = samples;
        }
        if (n.over && !n.overLast && n.over->second <= position) {
            n.overLast = samples;
        }
    }
    settle(position, false, samples);
    release(position, settled);
}

void LossLedger::finish(std::uint64_t samples, std::vector<LossEvent>& settled) {
    settle(UINT64_MAX, true, samples);
    // A gap after the last sample written is not part of the recording; a range that reaches
    // past it ends there.
    std::vector<LossEvent> inside;
    for (const LossEvent& e : ready_) {
        if (const auto in = withinRecording(e, samples)) {
            inside.push_back(*in);
        }
    }
    ready_ = std::move(inside);
    release(UINT64_MAX, settled);
}

void LossLedger::release(std::uint64_t position, std::vector<LossEvent>& settled) {
    std::stable_sort(ready_.begin(), ready_.end(), [](const LossEvent& a, const LossEvent& b) {
        return a.sampleIndex != b.sampleIndex ? a.sampleIndex < b.sampleIndex
                                              : a.streamPosition < b.streamPosition;
    });
    // Nothing still open can come before what is released: a notice or a break not yet
    // settled, or a notice not yet come (at most releaseBytes_ behind the writer).
    std::uint64_t before = position >= releaseBytes_ ? position - releaseBytes_ : 0;
    if (position == UINT64_MAX) {
        before = UINT64_MAX;
    }
    for (const PendingNotice& n : notices_) {
        const std::uint64_t from = n.notice.from > matchSlack ? n.notice.from - matchSlack : 0;
        before = std::min(before, from);
    }
    for (const FrameBreak& b : breaks_) {
        before = std::min(before, b.streamPosition);
    }
    std::size_t n = 0;
    while (n < ready_.size() && ready_[n].streamPosition < before) {
        ++n;
    }
    // In the file's order: an event is released only with every event before it in the file.
    if (n < ready_.size()) {
        const std::uint64_t firstHeld = ready_[n].sampleIndex;
        while (n > 0 && ready_[n - 1].sampleIndex >= firstHeld) {
            --n;
        }
    }
    settled.insert(settled.end(), ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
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

void LossLedger::settle(std::uint64_t position, bool all, std::uint64_t samples) {
    // A failed read that lost data is seen by the time check too: its measurements (in one
    // step or in several) join the read's notice, one gap, and no step takes its break. The
    // steps' ranges go with them: what they measured may lie anywhere in those.
    for (auto t = notices_.begin(); t != notices_.end();) {
        const auto read =
            std::find_if(notices_.begin(), notices_.end(), [&](const PendingNotice& r) {
                return r.notice.cause == LossCause::ReadError &&
                       t->notice.cause == LossCause::TimeDeficit &&
                       overlaps(r.notice, t->notice, matchSlack);
            });
        if (read != notices_.end()) {
            read->measured += t->notice.bytesMissing;
            if (!read->over || t->notice.from < read->over->first) {
                read->overFirst = t->sampleIndex;
            }
            if (!read->over || t->notice.to > read->over->second) {
                read->overLast = t->lastSampleIndex;
            }
            read->over =
                std::pair{std::min(t->notice.from, read->over ? read->over->first : t->notice.from),
                          std::max(t->notice.to, read->over ? read->over->second : 0)};
            t = notices_.erase(t);
        } else {
            ++t;
        }
    }
    // A notice is settled once the writer is past its range: every break in it is known then.
    // A failed read waits its whole hold for the time check's measurement of it.
    for (auto n = notices_.begin(); n != notices_.end();) {
        const ReaderNotice& rn = n->notice;
        const std::uint64_t to = n->over ? std::max(rn.to, n->over->second) : rn.to;
        const bool ready =
            all ||
            position >= to + matchSlack + (rn.cause == LossCause::ReadError ? holdBytes_ : 0);
        if (!ready) {
            ++n;
            continue;
        }
        // At the end of a recording a step of the clock whose range reaches past the last
        // sample may hold gaps after it too (the reader reads on to settle it): its size is
        // not the recording's.
        const bool pastTheEnd = all && (!n->lastSampleIndex || *n->lastSampleIndex >= samples ||
                                        (n->over && (!n->overLast || *n->overLast >= samples)));
        const std::uint64_t measured = pastTheEnd                           ? 0
                                       : rn.cause == LossCause::TimeDeficit ? rn.bytesMissing
                                                                            : n->measured;
        const std::uint64_t low = rn.from > matchSlack ? rn.from - matchSlack : 0;
        std::vector<FrameBreak> inside;
        for (auto b = breaks_.begin(); b != breaks_.end();) {
            if (b->streamPosition >= low && b->streamPosition <= rn.to + matchSlack) {
                inside.push_back(*b);
                b = breaks_.erase(b);
            } else {
                ++b;
            }
        }
        const LossCause cause =
            rn.cause == LossCause::TimeDeficit ? LossCause::FrameBreak : rn.cause;
        // The clock's range holds the breaks, and perhaps whole frames lost beside them; for a
        // failed read, the ranges of the steps that measured it.
        std::optional<SampleRange> over;
        if ((rn.cause == LossCause::TimeDeficit && !inside.empty()) || n->over) {
            std::uint64_t first =
                n->over ? n->overFirst.value_or(samples) : n->sampleIndex.value_or(samples);
            std::uint64_t last = std::max(first, n->over ? n->overLast.value_or(samples)
                                                         : n->lastSampleIndex.value_or(samples));
            for (const FrameBreak& b : inside) {
                first = std::min(first, b.sampleIndex);
                last = std::max(last, b.sampleIndex);
            }
            if (n->over) {
                first = std::min(first, n->sampleIndex.value_or(samples));
            }
            over = SampleRange{first, last};
        }
        if (inside.size() == 1) {
            const FrameBreak& b = inside.front();
            ready_.push_back(LossEvent{b.sampleIndex, b.streamPosition, b.bytesDiscarded,
                                       missingBytes(rn, measured, b.bytesDiscarded), cause,
                                       rn.status, b.sampleIndex, std::nullopt, 0, over});
        } else if (inside.size() > 1) {
            // Each break is its own loss, placed exactly; the clock measured them together.
            std::uint64_t discarded = 0;
            for (const FrameBreak& b : inside) {
                discarded += b.bytesDiscarded;
            }
            const std::optional<std::uint64_t> together = missingBytes(rn, measured, discarded);
            for (const FrameBreak& b : inside) {
                LossEvent e{b.sampleIndex,
                            b.streamPosition,
                            b.bytesDiscarded,
                            std::nullopt,
                            cause,
                            rn.status,
                            b.sampleIndex,
                            std::nullopt,
                            0};
                e.bytesMissingShared = together;
                e.sharedBy = together ? static_cast<std::uint32_t>(inside.size()) : 0;
                e.measuredOver = over;
                ready_.push_back(e);
            }
        } else {
            // No break came for it: whole frames went missing (or nothing was lost, for a
            // read that failed without losing data).
            const std::uint64_t first = n->sampleIndex.value_or(samples);
            const std::uint64_t last = std::max(first, n->lastSampleIndex.value_or(samples));
            ready_.push_back(
                LossEvent{first, rn.from, 0, missingBytes(rn, measured, 0), rn.cause, rn.status,
                          rn.cause == LossCause::ReadError && measured == 0 ? first : last,
                          std::nullopt, 0, rn.cause == LossCause::ReadError ? over : std::nullopt});
        }
        n = notices_.erase(n);
    }
    // A break waits for a notice whose range holds it.
    const auto awaited = [&](const FrameBreak& fb) {
        return std::any_of(notices_.begin(), notices_.end(), [&](const PendingNotice& n) {
            const std::uint64_t low = n.notice.from > matchSlack ? n.notice.from - matchSlack : 0;
            return fb.streamPosition >= low && fb.streamPosition <= n.notice.to + matchSlack;
        });
    };
    for (auto b = breaks_.begin(); b != breaks_.end();) {
        if (all || (position >= b->streamPosition + holdBytes_ && !awaited(*b))) {
            ready_.push_back(LossEvent{b->sampleIndex, b->streamPosition, b->bytesDiscarded,
                                       std::nullopt, LossCause::FrameBreak, 0, b->sampleIndex,
                                       std::nullopt, 0});
            b = breaks_.erase(b);
        } else {
            ++b;
        }
    }
}

} // namespace pipeline
