#include "pipeline/timeCheck.h"

#include "pipeline/frameStream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace pipeline {

TimeCheck::TimeCheck(double nominalByteRateHz, std::uint64_t startMs, std::uint32_t chipBufferBytes)
    : nominal_(nominalByteRateHz / 1000), startMs_(startMs),
      // Two milliseconds of stream for the clock's granularity at the start, and the chip's
      // buffer.
      startAllowance_(2 * nominalByteRateHz / 1000 + chipBufferBytes),
      tickAllowance_(nominalByteRateHz / 1000 + chipBufferBytes) {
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

// The window's reads jump, from one to the next, by more than the crystals can drift between
// them and by eight frames at least, to the next window's height, and at least four reads stand
// there: the window began while the bytes of that window's step were still being lost.
bool TimeCheck::jumpsToNext(const Window& w, const Window& next) const {
    std::vector<std::pair<std::uint64_t, double>> reads; // (ms, height), oldest first
    for (const Sample& r : history_) {
        if (r.ms >= w.startMs && r.ms <= w.last.ms) {
            reads.emplace_back(r.ms, r.deficit - predict(r.ms));
        }
    }
    const double margin = bytesPerFrame / 2.0 + 3 * scatter();
    const double drift = 2 * maxPpm * 1.25e-6 * nominal_; // bytes per ms, at most
    const auto apart = [&](std::uint64_t a, std::uint64_t b) {
        return margin + drift * std::abs(static_cast<double>(a) - static_cast<double>(b));
    };
    const double after = next.lowest.deficit - predict(next.lowest.ms);
    double lowestAfter = std::numeric_limits<double>::infinity();
    for (std::size_t j = reads.size(); j-- > 1;) {
        lowestAfter = std::min(lowestAfter, reads[j].second);
        if (reads.size() - j >= 4 &&
            lowestAfter - reads[j - 1].second >
                std::max(apart(reads[j - 1].first, reads[j].first), 8.0 * bytesPerFrame) &&
            lowestAfter > after - apart(reads[j].first, next.lowest.ms)) {
            return true;
        }
    }
    return false;
}

double TimeCheck::predict(std::uint64_t ms) const {
    if (n_ == 0) {
        return 0; // the stream's start
    }
    return lineLevel_ + lineSlope_ * (static_cast<double>(ms - startMs_) - lineAt_);
}

// How far the windows' lowest deficits stray from the line. Until there are enough of them to
// tell, the spread of single reads within a window, but no more than a third of a clock tick's
// worth of bytes and the chip's buffer: on any millisecond clock the lowest read of a window
// lands somewhere in the tick, and a window's lowest read is the lowest of several.
double TimeCheck::scatter() const {
    double most = 0;
    for (const double r : scatter_) {
        most = std::max(most, r);
    }
    return scatter_.size() >= 8 ? most : std::max(most, std::min(spread(), tickAllowance_ / 3));
}

// The median: a window in which a gap began spreads as wide as the gap. Until there are three
// windows, no more than the start's allowance (a gap in the first window is no spread).
double TimeCheck::spread() const {
    if (spread_.empty()) {
        return tickAllowance_; // nothing seen yet: a tick and the chip's buffer
    }
    std::vector<double> sorted(spread_.begin(), spread_.end());
    const std::size_t middle = (sorted.size() - 1) / 2; // the lower of two
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle),
                     sorted.end());
    return sorted.size() >= 3 ? sorted[middle] : std::min(sorted[middle], tickAllowance_);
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
    // A window that stood clearly above the line (though not enough to report) may have been
    // lifted by a gap too small to see.
    const bool lifted = lowest.deficit - predict(lowest.ms) > bytesPerFrame / 2.0 + 2 * scatter();
    if (n_ >= 2 && onTheLine) {
        // A window that strays further than a tick and the chip's buffer was lifted by a gap
        // too small to report: it must not widen the allowance for the next one.
        scatter_.push_back(std::min(std::abs(lowest.deficit - predict(lowest.ms)), tickAllowance_));
        if (scatter_.size() > maxScatter) {
            scatter_.pop_front();
        }
    }
    // Before the line has a slope, a window's reads also spread by the crystals' offset.
    // How far single reads stray: three times the median distance of the steps from one read
    // to the next from their median (the crystals' drift). A loss in the window is one step, a
    // late read two: the medians see neither.
    if (w.steps.size() >= 3) {
        std::vector<float> steps = w.steps;
        const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
        std::nth_element(steps.begin(), middle, steps.end());
        const float drift = *middle;
        for (float& x : steps) {
            x = std::abs(x - drift);
        }
        std::nth_element(steps.begin(), middle, steps.end());
        spread_.push_back(3.0 * static_cast<double>(*middle));
    }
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
    accepted_.push_back({lowest.ms, lowest.position, lifted});
    while (!accepted_.empty() && accepted_.front().ms + 2 * reachBackMs < lowest.ms) {
        accepted_.pop_front();
    }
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

// A window on the line may hold the start of a step: its lowest read came before the loss (or
// while its bytes were being lost), and every read from some point on stands higher than it by
// more than the windows stray and the crystals drift. Then only its reads well before that point
// join the line: a window with a few low reads at its start and a loss after them would lift the
// line, and the allowance with it.
void TimeCheck::acceptWindow(const Window& w) {
    std::size_t first = history_.size();
    std::size_t end = history_.size();
    for (std::size_t i = history_.size(); i-- > 0;) {
        if (history_[i].ms > w.last.ms) {
            end = i;
            continue;
        }
        if (history_[i].ms < w.startMs) {
            break;
        }
        first = i;
    }
    if (first >= end) {
        accept(w, true);
        return;
    }
    const double allowance = bytesPerFrame / 2.0 + 3 * scatter();
    const double drift = maxPpm * 1.25e-6 * nominal_;
    // From the window's end back: the lowest read from each read on.
    std::size_t rise = end;
    double lowestAfter = history_[end - 1].deficit;
    for (std::size_t i = end; i-- > first;) {
        lowestAfter = std::min(lowestAfter, history_[i].deficit);
        const double apart =
            std::abs(static_cast<double>(history_[i].ms) - static_cast<double>(w.lowest.ms));
        if (history_[i].ms > w.lowest.ms &&
            lowestAfter - w.lowest.deficit > allowance + drift * apart) {
            rise = i;
        } else if (history_[i].ms <= w.lowest.ms) {
            break;
        }
    }
    if (rise == end) {
        accept(w, true);
        return;
    }
    // The reads before the rise stand for the window only if they are many: the lowest of a
    // few stands higher than the floor. Even then they say nothing of how far windows stray.
    if (rise < first + 4 || history_[rise - 1].ms - w.startMs < windowMs / 4) {
        return;
    }
    Window before;
    before.startMs = w.startMs;
    before.empty = false;
    for (std::size_t i = first; i + 1 < rise; ++i) {
        const Sample& r = history_[i];
        if (i == first || r.deficit < before.lowest.deficit) {
            before.lowest = r;
        }
        if (i > first) {
            before.steps.push_back(static_cast<float>(r.deficit - history_[i - 1].deficit));
        }
        before.lastPosition = r.position;
        before.last = r;
    }
    accept(before, false);
}

std::optional<TimeCheck::Deficit> TimeCheck::closeWindow() {
    const Window w = current_;
    current_ = Window{};
    if (w.empty) {
        return std::nullopt;
    }
    if (above(w)) {
        pending_.push_back(w);
        if (pending_.size() > confirmations) {
            return confirm();
        }
        return std::nullopt;
    }
    // On the line: anything that stood above it was the host's latency (a loss never goes
    // away).
    pending_.clear();
    acceptWindow(w);
    return std::nullopt;
}

TimeCheck::Deficit TimeCheck::confirm() {
    // The floor has stood above the line for all the pending windows: by at least the lowest of
    // their heights, the step. The windows at that height are the step's; a higher one before
    // the last of them stood high for the host's latency, higher ones after it carry a later
    // loss and stay pending for a step of their own.
    const auto height = [this](const Window& x) { return x.lowest.deficit - predict(x.lowest.ms); };
    // How far windows of one height may stand apart: their scatter and the crystals' drift
    // between them (not the start's allowance, which is the same for all of them).
    const double tolerance =
        bytesPerFrame / 2.0 + 3 * scatter() +
        2 * maxPpm * 1.25e-6 * nominal_ *
            static_cast<double>(pending_.back().lowest.ms - pending_.front().lowest.ms);
    // The window in which a loss came may hold only a read or two from before it (as high as a
    // clock tick above the old floor) or one from while the gap's bytes were being lost: lower
    // than the windows after it, but no loss of its own. It ends at their height.
    // A gap whose bytes were still being lost when the window began (a long one, or one just at
    // the window's edge) shows the same way however small its part in the window: its first
    // reads stand part of the way up, then the reads jump, and the rest stand at the next
    // window's height. The jump, from one read to the next, is more than the crystals' whole
    // range can drift in the time between them (a line whose slope is still off drifts, it
    // does not jump); the next window is further off, and the drift allowed up to it is as large
    // at the top rate as a gap of 50 frames.
    if (pending_.size() > 1) {
        const Window& w = pending_.front();
        const bool lowerThanAll =
            std::all_of(pending_.begin() + 1, pending_.end(),
                        [&](const Window& x) { return height(x) - height(w) > tolerance; });
        const double after = height(pending_[1]);
        if (lowerThanAll ? height(w) < tickAllowance_ ||
                               w.last.deficit - predict(w.last.ms) > after - tolerance
                         : jumpsToNext(w, pending_[1])) {
            pending_.erase(pending_.begin());
        }
    }
    double lowest = height(pending_.front());
    for (const Window& w : pending_) {
        lowest = std::min(lowest, height(w));
    }
    std::size_t lastAtLevel = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (height(pending_[i]) - lowest <= tolerance) {
            lastAtLevel = i;
        }
    }
    std::vector<Window> level;
    for (std::size_t i = 0; i <= lastAtLevel; ++i) {
        if (height(pending_[i]) - lowest <= tolerance) {
            level.push_back(pending_[i]);
        }
    }
    std::vector<Window> later(pending_.begin() + static_cast<std::ptrdiff_t>(lastAtLevel) + 1,
                              pending_.end());

    // The step and the line under it, fitted together: one slope through the windows before it
    // (the stream's start where there are none yet) and the step's windows, the step between
    // them. Times from the first point, for the precision of the sums.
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
    for (const Window& w : level) {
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
    step = std::max(step, lowest - tolerance);
    const auto oldLine = [&](std::uint64_t ms) {
        return a + slope * (static_cast<double>(ms - startMs_) - at);
    };

    // Where. A read stands above the floor by its lateness and by up to a clock tick's worth of
    // bytes, and never below it by more than `margin` (the floor is the lowest reads, known to
    // that). So a read that stands on the old floor came before every loss of this step larger
    // than eight frames: the range starts at the last of them. A window's lowest read has
    // neither lateness nor the tick (it is the lowest of several), and the step is measured on
    // the lowest reads of its windows: the last of them came after every loss the step holds,
    // and the bytes in flight then are no more than its excess over the new floor: the range
    // ends there. A single read on the new floor proves nothing: one between two losses of this
    // step can stand as high by its lateness and its tick.
    const double margin = bytesPerFrame / 2.0 + 3 * scatter();
    const double onTheOldFloor = std::min(8.0 * bytesPerFrame, step - margin);
    const Sample& first = level.front().lowest;
    std::uint64_t from = lastAcceptedPosition_;
    for (std::size_t i = 0; i < history_.size() && history_[i].ms < first.ms; ++i) {
        if (history_[i].deficit - oldLine(history_[i].ms) < onTheOldFloor) {
            from = history_[i].position;
        }
    }
    // A step near the smallest the check can see may be what is left of a gap too small to be
    // seen that came in the windows before and lifted the line only in part: its range reaches
    // back over them.
    if (step < 4 * tolerance) {
        const std::uint64_t back = first.ms > reachBackMs ? first.ms - reachBackMs : 0;
        // The gap came after the window before the lifted one (the stream's start, or the
        // oldest kept, when the lifted one is the first kept).
        std::uint64_t before =
            accepted_.empty() || accepted_.front().ms <= startMs_ + 2 * reachBackMs
                ? 0
                : accepted_.front().position;
        for (const Accepted& a : accepted_) {
            if (a.ms >= back && a.lifted) {
                from = std::min(from, before);
                break;
            }
            before = a.position;
        }
    }
    const Sample& last = level.back().lowest;
    const double excess = std::max(0.0, last.deficit - oldLine(last.ms) - step);
    std::uint64_t to = last.position + static_cast<std::uint64_t>(excess + margin);
    to = std::max(from, to);

    reported_ += step;
    for (Sample& s : history_) {
        s.deficit -= step;
    }
    for (Window& w : level) {
        w.lowest.deficit -= step;
        accept(w, false);
    }
    pending_.clear();
    for (Window& w : later) {
        w.lowest.deficit -= step;
        if (w.tail) {
            w.tail->deficit -= step;
        }
        pending_.push_back(w);
    }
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
        current_.empty = false;
    } else {
        if (sample.deficit < current_.lowest.deficit) {
            current_.lowest = sample;
        }
        current_.steps.push_back(static_cast<float>(sample.deficit - current_.last.deficit));
    }
    current_.lastPosition = sample.position;
    current_.last = sample;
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

std::vector<TimeCheck::Deficit> TimeCheck::finish() {
    if (above(current_)) {
        pending_.push_back(current_);
    } else if (current_.tail) {
        Window tail = current_;
        tail.lowest = *current_.tail;
        pending_.push_back(tail);
    }
    current_ = Window{};
    std::vector<Deficit> found;
    while (!pending_.empty()) {
        found.push_back(confirm());
    }
    return found;
}

} // namespace pipeline
