#include "pipeline/pipeline.h"

#include <algorithm>

namespace pipeline {

namespace {
std::uint64_t bytesOf(const StreamFormat& format, std::uint64_t ms) {
    return static_cast<std::uint64_t>(format.sampleRateHz * bytesPerFrame *
                                      static_cast<double>(ms) / 1000);
}
} // namespace

Pipeline::Pipeline(const StreamFormat& format, std::uint32_t chunkBytes)
    : format_(format), chunkBytes_(chunkBytes), frames_(format.channels),
      // A notice comes at the latest some time after the gap, once the time check has
      // confirmed it: a break waits that long for it. Its range may reach further back, over
      // the windows that confirmed it and those it reaches back over.
      lossesFinalAfter_(bytesOf(format, TimeCheck::reportWithinMs + TimeCheck::reachBackMs +
                                            (TimeCheck::confirmations + 2) * TimeCheck::windowMs) +
                        2 * std::uint64_t{chunkBytes}),
      ledger_(bytesOf(format, TimeCheck::reportWithinMs) + 2 * std::uint64_t{chunkBytes},
              lossesFinalAfter_) {}

void Pipeline::start() {
    for (Sink* s : sinks_) {
        s->start(format_);
    }
}

Pipeline::End Pipeline::flow(ModuleSource& source, const std::atomic<bool>& stop) {
    SpscRing<std::uint8_t>& ring = source.bytes();
    for (;;) {
        // The reader gives notice of a gap before the bytes after it: the notices taken after
        // looking at the ring hold every gap in what it shows. A ring seen closed before it is
        // looked at holds all the reader pushed.
        const bool closed = ring.closed();
        const std::span<const std::uint8_t> readable = ring.readable();
        const bool readerChecking = source.checking();
        takeNotices(source);
        tellChecking(readerChecking || ledger_.holding());
        if (readable.empty()) {
            if (closed) {
                return End::SourceEnded;
            }
            if (stop.load()) {
                return End::Stopped;
            }
            ring.waitForData();
            continue;
        }
        const std::uint64_t stopAt =
            std::min(ledger_.nextStop(position_), gaps_.empty() ? UINT64_MAX : gaps_.front());
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({readable.size(), stopAt - position_, chunkBytes_}));
        const std::span<const std::uint8_t> chunk = readable.first(n);
        for (Sink* s : sinks_) {
            if (s->bytes(chunk) == Sink::Flow::Failed) {
                return End::SinkFailed;
            }
        }
        breaks_.clear();
        frames_.feed(chunk, samples_, breaks_);
        ring.release(n);
        position_ += n;
        // A gap the reader placed here: the frame cutter knows before it takes what follows,
        // and the ledger sees the frames it finished.
        for (; !gaps_.empty() && gaps_.front() <= position_; gaps_.pop_front()) {
            if (gaps_.front() == position_) {
                frames_.gap(samples_);
            }
        }
        for (const FrameBreak& b : breaks_) {
            ledger_.addBreak(b);
            for (Sink* s : sinks_) {
                s->lossFound(b.sampleIndex);
            }
        }
        // Before the frames after a break go out. (A step the reader was weighing at the top
        // of this pass and settled since is on the notice ring, not yet in the ledger.)
        tellChecking(readerChecking || source.checking() || ledger_.holding());
        const std::uint64_t firstFrame =
            frames_.framesDecoded() - samples_.size() / format_.channels;
        bool done = false;
        for (Sink* s : sinks_) {
            const Sink::Flow f = s->frames(firstFrame, samples_);
            if (f == Sink::Flow::Failed) {
                samples_.clear();
                return End::SinkFailed;
            }
            done = done || f == Sink::Flow::Done;
        }
        samples_.clear();
        settle(false, UINT64_MAX);
        if (done) {
            return End::SinkDone;
        }
        if (stop.load()) {
            return End::Stopped;
        }
    }
}

void Pipeline::drain(ModuleSource& source, std::uint64_t cutFrame) {
    takeNotices(source);
    // The breaks of the last piece are in the ledger already.
    breaks_.clear();
    frames_.finish(samples_, breaks_);
    // The last frame, and one a gap at the very end finished.
    if (!samples_.empty()) {
        const std::uint64_t firstFrame =
            frames_.framesDecoded() - samples_.size() / format_.channels;
        for (Sink* s : sinks_) {
            s->frames(firstFrame, samples_);
        }
        samples_.clear();
    }
    for (const FrameBreak& b : breaks_) {
        ledger_.addBreak(b);
    }
    breaks_.clear();
    settle(true, cutFrame);
    tellChecking(false);
    for (Sink* s : sinks_) {
        s->drain();
    }
}

void Pipeline::takeNotices(ModuleSource& source) {
    SpscRing<ReaderNotice>& notices = source.notices();
    for (std::span<const ReaderNotice> n = notices.readable(); !n.empty(); n = notices.readable()) {
        for (const ReaderNotice& notice : n) {
            // A gap where the writer stands now: the frame cutter is told at once (the frame
            // it finishes goes out with the next piece); one ahead, when the writer reaches it.
            if (notice.cause == LossCause::HostOverflow && notice.from == position_) {
                frames_.gap(samples_);
            } else if (notice.cause == LossCause::HostOverflow && notice.from > position_) {
                gaps_.push_back(notice.from);
            }
            ledger_.addNotice(notice, position_, frames_.framesDecoded());
        }
        notices.release(n.size());
    }
}

void Pipeline::tellChecking(bool checking) {
    if (checking != checking_) {
        checking_ = checking;
        for (Sink* s : sinks_) {
            s->checking(checking);
        }
    }
}

void Pipeline::settle(bool all, std::uint64_t cutFrame) {
    settled_.clear();
    if (all) {
        ledger_.finish(std::min(cutFrame, frames_.framesDecoded()), settled_);
    } else {
        ledger_.advance(position_, frames_.framesDecoded(), settled_);
    }
    for (const LossEvent& e : settled_) {
        if (const auto in = withinRecording(e, cutFrame)) {
            for (Sink* s : sinks_) {
                s->loss(*in);
            }
        }
    }
}

} // namespace pipeline
