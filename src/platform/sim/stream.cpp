/*
 * Turns elapsed host time into stream positions and moves them through a bounded receive buffer
 * into reads. Nothing runs in the background: queued(), read() and detach() first call fill() to
 * catch up with the clock, and bytes that find no room are recorded as losses. The buffer holds
 * runs of positions, and the bytes themselves are generated by the Adc when a read takes them.
 * Positions count from the latest restart(), and after clear() nothing flows until there has been
 * one.
 */
#include "platform/sim/stream.h"

#include "util/clock.h"

#include <algorithm>
#include <cmath>

namespace sim {

// A rate_ of 1 keeps dueMs() from dividing by zero before a restart sets the real rate.
void ReceiveStream::clear() {
    restarts_ = 0;
    anchorMs_ = 0;
    rate_ = 1;
    ppm_ = 0;
    attached_ = true;
    stoppedAt_ = 0; // nothing flows before the first restart
    produced_ = 0;
    held_.clear();
    heldBytes_ = 0;
    dropped_.clear();
    limit_.reset();
    stallMs_ = 0;
    stallRead_ = 0;
    reads_ = 0;
    losses_.clear();
}

// Scenario settings and recorded losses survive a restart. Positions and the read count start
// again from zero, so the lose= runs and the stall apply afresh. While detached, the stream stays
// stopped at 0.
void ReceiveStream::restart(std::uint64_t nowMs, std::uint32_t byteRateHz) {
    ++restarts_;
    anchorMs_ = nowMs;
    rate_ = byteRateHz;
    produced_ = 0;
    held_.clear();
    heldBytes_ = 0;
    reads_ = 0;
    stoppedAt_.reset();
    if (!attached_) {
        stoppedAt_ = 0;
    }
}

void ReceiveStream::detach(std::uint64_t nowMs) {
    if (attached_) {
        // Bytes that arrived before the unplugging are buffered first, so they can still be read
        // afterwards.
        fill(producedBy(nowMs));
        stoppedAt_ = produced_;
        attached_ = false;
    }
}

void ReceiveStream::attach(std::uint64_t nowMs, std::uint32_t byteRateHz) {
    if (!attached_) {
        // Must be set before restart(), which would otherwise stop the stream at 0 again.
        attached_ = true;
        restart(nowMs, byteRateHz);
    }
}

void ReceiveStream::loseAt(std::uint64_t offset, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    dropped_.push_back({offset, offset + count});
    // nextDropped() and endOfDeliverable() walk the runs in order of their start.
    std::sort(dropped_.begin(), dropped_.end(),
              [](const Run& a, const Run& b) { return a.first < b.first; });
}

void ReceiveStream::stallRead(std::uint32_t ms, std::uint32_t read) {
    stallMs_ = ms;
    stallRead_ = read;
}

// Rounds down, so a byte counts only once it has fully arrived: at 1500 bytes/s, 1 ms gives 1 byte
// and 2 ms give 3. Without a ppm error the arithmetic stays in exact integers.
std::uint64_t ReceiveStream::producedBy(std::uint64_t timeMs) const {
    if (stoppedAt_) {
        return *stoppedAt_;
    }
    if (timeMs < anchorMs_) {
        return 0;
    }
    if (ppm_ == 0) {
        return (timeMs - anchorMs_) * rate_ / 1000;
    }
    return static_cast<std::uint64_t>(static_cast<long double>(timeMs - anchorMs_) *
                                      effectiveRate() / 1000);
}

long double ReceiveStream::effectiveRate() const {
    return static_cast<long double>(rate_) * (1 + static_cast<long double>(ppm_) * 1e-6L);
}

// The inverse of producedBy(), rounded up to the first millisecond at which `end` bytes exist: at
// 1500 bytes/s, 2 bytes are due after 2 ms.
std::uint64_t ReceiveStream::dueMs(std::uint64_t end) const {
    if (ppm_ == 0) {
        return (end * 1000 + rate_ - 1) / rate_;
    }
    return static_cast<std::uint64_t>(
        std::ceil(static_cast<long double>(end) * 1000 / effectiveRate()));
}

// Finds the stream position at which `count` more bytes will have survived the lose= runs. With
// produced_ at 100, count 50 and a run 120..130, 20 bytes fit before the run and 30 after it,
// giving 160. A count used up exactly at a run's start returns there, without waiting out the run.
std::uint64_t ReceiveStream::endOfDeliverable(std::uint64_t count) const {
    std::uint64_t pos = produced_;
    for (const Run& d : dropped_) {
        if (d.end <= pos) {
            continue;
        }
        if (d.first > pos) {
            const std::uint64_t chunk = std::min(count, d.first - pos);
            pos += chunk;
            count -= chunk;
            if (count == 0) {
                return pos;
            }
        }
        pos = std::max(pos, d.end);
    }
    return pos + count;
}

// Extends the last record when the new loss adjoins it with the same cause and restart, so a long
// overflow seen over many calls stays one entry.
void ReceiveStream::lose(std::uint64_t first, std::uint64_t count, LossCause cause) {
    if (!losses_.empty()) {
        Loss& last = losses_.back();
        if (last.restart == restarts_ && last.cause == cause && last.offset + last.count == first) {
            last.count += count;
            return;
        }
    }
    losses_.push_back({restarts_, first, count, cause});
}

// The first lose= run that ends after `pos`, or none.
const ReceiveStream::Run* ReceiveStream::nextDropped(std::uint64_t pos) const {
    for (const Run& d : dropped_) {
        if (d.end > pos) {
            return &d;
        }
    }
    return nullptr;
}

void ReceiveStream::fill(std::uint64_t upTo) {
    while (produced_ < upTo) {
        const Run* d = nextDropped(produced_);
        if (d != nullptr && d->first <= produced_) {
            const std::uint64_t n = std::min(d->end, upTo) - produced_;
            lose(produced_, n, LossCause::Scenario);
            produced_ += n;
            continue;
        }
        const std::uint64_t end = d != nullptr ? std::min(d->first, upTo) : upTo;
        const std::uint64_t length = end - produced_;
        // A full buffer keeps its old bytes and loses the new ones: with room for 10 and 30
        // arriving, the first 10 are held and 20 are recorded as overflow. produced_ moves past
        // all 30.
        const std::uint64_t kept = std::min<std::uint64_t>(length, capacity - heldBytes_);
        if (kept > 0) {
            if (!held_.empty() && held_.back().end == produced_) {
                held_.back().end += kept;
            } else {
                held_.push_back({produced_, produced_ + kept});
            }
            heldBytes_ += kept;
        }
        if (kept < length) {
            lose(produced_ + kept, length - kept, LossCause::Overflow);
        }
        produced_ = end;
    }
}

// Runs on either side of a loss are copied back to back, so the reader gets no sign of the gap.
std::uint64_t ReceiveStream::take(const Adc& adc, std::uint8_t* out, std::uint64_t count) {
    std::uint64_t done = 0;
    while (done < count && !held_.empty()) {
        Run& run = held_.front();
        const std::uint64_t n = std::min(count - done, run.end - run.first);
        adc.writeStream(run.first, static_cast<std::size_t>(n), out + done);
        done += n;
        run.first += n;
        heldBytes_ -= n;
        if (run.first == run.end) {
            held_.pop_front();
        }
    }
    return done;
}

// Delivers bytes that arrive during a read without using buffer capacity. Call it only after
// take() has emptied the buffer, since held positions precede produced_. It stops at `most`,
// leaving the rest for fill().
std::uint64_t ReceiveStream::passStraight(const Adc& adc, std::uint8_t* out, std::uint64_t upTo,
                                          std::uint64_t most) {
    std::uint64_t done = 0;
    while (produced_ < upTo && done < most) {
        const Run* d = nextDropped(produced_);
        if (d != nullptr && d->first <= produced_) {
            const std::uint64_t n = std::min(d->end, upTo) - produced_;
            lose(produced_, n, LossCause::Scenario);
            produced_ += n;
            continue;
        }
        const std::uint64_t end = d != nullptr ? std::min(d->first, upTo) : upTo;
        const std::uint64_t n = std::min(end - produced_, most - done);
        adc.writeStream(produced_, static_cast<std::size_t>(n), out + done);
        done += n;
        produced_ += n;
    }
    return done;
}

std::uint64_t ReceiveStream::queued(std::uint64_t nowMs) {
    fill(producedBy(nowMs));
    return limit_ ? std::min(heldBytes_, *limit_) : heldBytes_;
}

FT_STATUS ReceiveStream::read(const Adc& adc, std::uint8_t* buffer, std::uint32_t wanted,
                              std::uint32_t timeoutMs, std::uint32_t* returned) {
    std::uint64_t now = monotonicMs();
    // The stall comes before fill(), so the bytes that arrive meanwhile must fit in the buffer or
    // be lost.
    if (++reads_ == stallRead_ && stallMs_ > 0) {
        waitMs(stallMs_);
        now = monotonicMs();
    }
    fill(producedBy(now));
    const std::uint64_t reachable = limit_ ? std::min<std::uint64_t>(wanted, *limit_) : wanted;
    const std::uint64_t fromHeld = std::min(heldBytes_, reachable);
    // Bytes that must still arrive, straight into this read.
    const std::uint64_t need = reachable - fromHeld;
    // True if the full request can be met: neither the short= limit nor a stopped stream stands in
    // the way.
    const bool completes = reachable == wanted && (need == 0 || !stoppedAt_);
    std::uint64_t count = 0;
    if (completes && need == 0) {
        count = take(adc, buffer, fromHeld);
    } else {
        std::uint64_t pauseMs = 0;
        if (completes) {
            const std::uint64_t end = endOfDeliverable(need);
            const std::uint64_t due = anchorMs_ + dueMs(end);
            // Cannot go below zero: `end` lies beyond what has been produced by `now`, and dueMs()
            // rounds up.
            pauseMs = due - now;
        }
        if (completes && (timeoutMs == 0 || pauseMs <= timeoutMs)) {
            waitMs(static_cast<std::uint32_t>(pauseMs));
        } else if (timeoutMs == 0) {
            // Model limit: with no read time-out the real library would block for ever on
            // bytes that never come. The model does not hang the run; it fails the read at
            // once and leaves the buffer as it was.
            *returned = 0;
            return FT_IO_ERROR;
        } else {
            // The time-out ends the read with what has come by then, and still FT_OK.
            waitMs(timeoutMs);
        }
        // The wait may have run long, so the clock is read again. Held bytes go out first, then
        // new arrivals up to `need`, and fill() buffers the surplus.
        now = monotonicMs();
        count = take(adc, buffer, fromHeld);
        count += passStraight(adc, buffer + count, producedBy(now), need);
        fill(producedBy(now));
    }
    // count never exceeds `reachable`, which is capped by the limit, so the subtraction cannot
    // wrap.
    if (limit_) {
        *limit_ -= count;
    }
    *returned = static_cast<std::uint32_t>(count);
    return FT_OK;
}

// Covers both causes and every restart since the last clear().
std::uint64_t ReceiveStream::bytesLost() const {
    std::uint64_t total = 0;
    for (const Loss& loss : losses_) {
        total += loss.count;
    }
    return total;
}

} // namespace sim
