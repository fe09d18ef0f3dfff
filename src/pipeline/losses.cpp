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

TimeCheck::TimeCheck(double nominalByteRateHz, std::uint64_t startMs, std::uint32_t chipBufferBytes)
    : nominal_(nominalByteRateHz / 1000), startMs_(startMs),
      // Two milliseconds of stream for the clock's granularity at the start, and the chip's
      // buffer.
      startAllowance_(2 * nominalByteRateHz / 1000 + chipBufferBytes) {
    current_.startMs = startMs;
}

void TimeCheck::refit() {
    // Deficit per millisecond: the nominal rate less the true one, within the crystals' range.
    const double limit = maxPpm * 1.25e-6 * nominal_;
    const double at = line_.front().first;
    double n = 0, t1 = 0, d1 = 0, t2 = 0, td = 0;
    for (const auto& [t, d] : line_) {
        n += 1;
        t1 += t - at;
        d1 += d;
        t2 += (t - at) * (t - at);
        td += (t - at) * d;
    }
    const double den = n * t2 - t1 * t1;
    lineSlope_ = n >= 2 && den > 0 ? std::clamp((n * td - t1 * d1) / den, -limit, limit) : 0;
    lineAt_ = at + t1 / n;
    lineLevel_ = d1 / n;
}

double TimeCheck::slope() const {
    return lineSlope_;
}

double TimeCheck::byteRateHz() const {
    return (nominal_ - slope()) * 1000;
}

double TimeCheck::predict(std::uint64_t ms) const {
    if (n_ == 0) {
        return 0; // the stream's start
    }
    return lineLevel_ + lineSlope_ * (static_cast<double>(ms - startMs_) - lineAt_);
}

// How far the windows' lowest deficits stray from the line. Until there are enough of them, no
// less than the spread of single reads within a window: nothing on an exact clock, a clock
// tick's worth of bytes and the chip's buffer on a real one.
double TimeCheck::scatter() const {
    double most = 0;
    for (const double r : scatter_) {
        most = std::max(most, r);
    }
    return scatter_.size() >= 8 ? most : std::max(most, spread());
}

// The median: a window in which a gap began spreads as wide as the gap.
double TimeCheck::spread() const {
    if (spread_.empty()) {
        return 0;
    }
    std::vector<double> sorted(spread_.begin(), spread_.end());
    const std::size_t middle = (sorted.size() - 1) / 2; // the lower of two
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle),
                     sorted.end());
    return sorted[middle];
}

double TimeCheck::threshold(std::uint64_t ms) const {
    double allowance = bytesPerFrame / 2.0 + 3 * scatter();
    // Until the line has three windows its slope is not known: the crystals' whole range.
    const double drift = maxPpm * 1e-6 * nominal_;
    if (n_ == 0) {
        allowance += startAllowance_ + drift * static_cast<double>(ms - startMs_);
    } else if (n_ < 3) {
        allowance += 2 * drift * static_cast<double>(ms - lastAcceptedMs_);
    }
    return allowance;
}

void TimeCheck::accept(const Window& w, bool onTheLine) {
    const Sample& lowest = w.lowest;
    if (n_ >= 2 && onTheLine) {
        scatter_.push_back(std::abs(lowest.deficit - predict(lowest.ms)));
        if (scatter_.size() > maxScatter) {
            scatter_.pop_front();
        }
    }
    // Before the line has a slope, a window's reads also spread by the crystals' offset.
    const double trend = n_ < 3 ? maxPpm * 1e-6 * nominal_ * static_cast<double>(windowMs) : 0;
    spread_.push_back(std::max(0.0, w.highestResidual - w.lowestResidual - trend));
    if (spread_.size() > maxScatter) {
        spread_.pop_front();
    }
    const double t = static_cast<double>(lowest.ms - startMs_);
    n_ += 1;
    line_.emplace_back(t, lowest.deficit);
    if (line_.size() > lineWindows) {
        line_.pop_front();
    }
    refit();
    lastAcceptedMs_ = lowest.ms;
    lastAcceptedPosition_ = lowest.position;
    while (!history_.empty() && history_.front().ms < lowest.ms) {
        history_.pop_front();
    }
}

// Above the line by more than its scatter allows. While a step is pending, the allowance is the
// one it was found with: the crystals' range is not allowed to grow over it.
bool TimeCheck::above(const Window& w) const {
    if (w.empty) {
        return false;
    }
    const std::uint64_t at = pending_.empty() ? w.lowest.ms : pending_.front().lowest.ms;
    return w.lowest.deficit - predict(w.lowest.ms) > threshold(at);
}

std::optional<TimeCheck::Deficit> TimeCheck::closeWindow() {
    const Window w = current_;
    current_ = Window{};
    if (w.empty) {
        return std::nullopt;
    }
    if (above(w)) {
        // One step stands at one height: a window above the line at another height than those
        // before it starts the count again (what stood before it was the host's latency).
        const auto height = [this](const Window& x) {
            return x.lowest.deficit - predict(x.lowest.ms);
        };
        if (!pending_.empty() && std::abs(height(w) - height(pending_.front())) >
                                     threshold(pending_.front().lowest.ms)) {
            pending_.clear();
        }
        pending_.push_back(w);
        if (pending_.size() > confirmations) {
            return confirm();
        }
        return std::nullopt;
    }
    // On the line: anything that stood above it was the host's latency.
    pending_.clear();
    accept(w, true);
    return std::nullopt;
}

std::optional<TimeCheck::Deficit> TimeCheck::confirm() {
    // The step and the line under it, fitted together: one slope through the windows before it
    // (the stream's start where there are none yet) and those after it, the step between them.
    // Times from the first point, for the precision of the sums.
    const double at = line_.empty() ? 0 : line_.front().first;
    double n = 0, t1 = 0, d1 = 0, t2 = 0, td = 0;
    const auto add = [&](double t, double d) {
        n += 1;
        t1 += t - at;
        t2 += (t - at) * (t - at);
        d1 += d;
        td += (t - at) * d;
    };
    for (const auto& [t, d] : line_) {
        add(t, d);
    }
    if (n_ == 0) {
        add(0, 0); // the stream's start
    }
    double m = 0, pt = 0, pd = 0;
    for (const Window& w : pending_) {
        const double t = static_cast<double>(w.lowest.ms - startMs_);
        add(t, w.lowest.deficit);
        m += 1;
        pt += t - at;
        pd += w.lowest.deficit;
    }
    const double limit = maxPpm * 1.25e-6 * nominal_;
    // With the slope s fixed: a n + k m = d1 - s t1 and a m + k m = pd - s pt.
    const auto levels = [&](double s, double& a, double& k) {
        const double r1 = d1 - s * t1;
        const double r2 = pd - s * pt;
        const double det = n * m - m * m;
        a = det != 0 ? (r1 * m - r2 * m) / det : 0;
        k = det != 0 ? (n * r2 - m * r1) / det : r2 / m;
    };
    // The slope that minimises the squares, from the three normal equations.
    const double c11 = n, c12 = t1, c13 = m, c22 = t2, c23 = pt, c33 = m;
    const double det = c11 * (c22 * c33 - c23 * c23) - c12 * (c12 * c33 - c23 * c13) +
                       c13 * (c12 * c23 - c22 * c13);
    double slope = 0;
    if (det != 0) {
        slope = (c11 * (td * c33 - c23 * pd) - d1 * (c12 * c33 - c23 * c13) +
                 c13 * (c12 * pd - td * c13)) /
                det;
    }
    slope = std::clamp(slope, -limit, limit);
    double a = 0;
    double step = 0;
    levels(slope, a, step);
    const auto oldLine = [&](std::uint64_t ms) {
        return a + slope * (static_cast<double>(ms - startMs_) - at);
    };
    // Where: after the last read that stands clearly below the new floor, and before the first
    // read after it that stands clearly above anything the old floor has shown.
    const double margin = bytesPerFrame / 2.0 + 3 * scatter();
    const double highOnTheLine = spread() + margin;
    const std::uint64_t lastMs = pending_.back().lowest.ms;
    std::uint64_t from = lastAcceptedPosition_;
    std::size_t fromIndex = 0;
    bool fromFound = false;
    for (std::size_t i = 0; i < history_.size() && history_[i].ms <= lastMs; ++i) {
        if (history_[i].deficit - oldLine(history_[i].ms) < step - margin) {
            from = history_[i].position;
            fromIndex = i;
            fromFound = true;
        }
    }
    std::uint64_t to = pending_.back().lastPosition;
    for (std::size_t i = fromFound ? fromIndex + 1 : 0;
         i < history_.size() && history_[i].ms <= lastMs; ++i) {
        if (history_[i].deficit - oldLine(history_[i].ms) > highOnTheLine) {
            to = history_[i].position;
            break;
        }
    }
    to = std::max(from, to);
    reported_ += step;
    for (Sample& s : history_) {
        s.deficit -= step;
    }
    for (Window& w : pending_) {
        w.lowest.deficit -= step;
        w.highestResidual -= step;
        w.lowestResidual -= step;
        accept(w, false);
    }
    pending_.clear();
    return Deficit{static_cast<std::uint64_t>(std::llround(std::max(step, 1.0))), from, to};
}

std::optional<TimeCheck::Deficit> TimeCheck::check(std::uint64_t nowMs, std::uint64_t received,
                                                   std::uint64_t queued, std::uint64_t position) {
    const std::uint64_t elapsed = nowMs > startMs_ ? nowMs - startMs_ : 0;
    const std::uint64_t ms = startMs_ + elapsed;
    std::optional<Deficit> found;
    if (ms >= current_.startMs + windowMs) {
        found = closeWindow();
        current_.startMs = ms - elapsed % windowMs;
    }
    const Sample sample{ms,
                        nominal_ * static_cast<double>(elapsed) -
                            static_cast<double>(received + queued) - reported_,
                        position + queued};
    const double residual = sample.deficit - predict(sample.ms);
    if (current_.empty) {
        current_.lowest = sample;
        current_.highestResidual = residual;
        current_.lowestResidual = residual;
        current_.empty = false;
    } else {
        if (sample.deficit < current_.lowest.deficit) {
            current_.lowest = sample;
        }
        current_.highestResidual = std::max(current_.highestResidual, residual);
        current_.lowestResidual = std::min(current_.lowestResidual, residual);
    }
    current_.lastPosition = sample.position;
    // The reads since the last one on the line: at the end of a recording a step that began in
    // this window shows only there.
    // A single read strays above the floor by as much as the reads of a window spread.
    if (residual >
        spread() + threshold(pending_.empty() ? sample.ms : pending_.front().lowest.ms)) {
        if (!current_.tail || sample.deficit < current_.tail->deficit) {
            current_.tail = sample;
        }
    } else {
        current_.tail.reset();
    }
    history_.push_back(sample);
    if (history_.size() > maxHistory) {
        history_.pop_front();
    }
    return found;
}

bool TimeCheck::unsettled() const {
    return !pending_.empty() || above(current_) || current_.tail.has_value();
}

std::optional<TimeCheck::Deficit> TimeCheck::finish() {
    if (above(current_)) {
        pending_.push_back(current_);
    } else if (current_.tail) {
        Window tail = current_;
        tail.lowest = *current_.tail;
        pending_.push_back(tail);
    }
    current_ = Window{};
    if (pending_.empty()) {
        return std::nullopt;
    }
    return confirm();
}

} // namespace pipeline
