// The consumer side of the module's stream, as a chain: the source's bytes (source.h) are cut
// into whole frames and decoded (frameStream.h), every loss is accounted for once
// (losses.h), and what comes out is handed to sinks: the recorder's sample file, a live view.
//
//   start:  Pipeline::start() tells each sink the stream's shape.
//   flow:   Pipeline::flow() takes the stream until it ends, `stop`, or a sink is done or fails.
//           For each piece of the stream, in order: every sink's bytes() (the stream as it came,
//           before cutting), then frames() (the decoded frames of that piece), then loss() for
//           each loss that has become final.
//   drain:  Pipeline::drain(), once the source's reader has ended: what the source and the
//           frame cutter still hold is settled, each remaining loss() is said, then drain().
//
// Every callback runs on the thread that calls flow() and drain(), one sink after the other in
// the order they were added. A sink must return quickly: while it works the stream waits in
// the source's ring, and a ring that fills loses data. A sink whose consumer may be slow (a
// display, a network client) copies what it is given and returns; SampleTap (sampleTap.h) does
// that without ever blocking.
#pragma once

#include "pipeline/frameStream.h"
#include "pipeline/losses.h"
#include "pipeline/source.h"
#include "pipeline/timeCheck.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace pipeline {

struct StreamFormat {
    unsigned channels = 8;   // samples per decoded frame, channels 0..channels-1
    double sampleRateHz = 0; // exact: the stream's byte rate / 64
};

class Sink {
public:
    enum class Flow {
        Continue,
        Done,   // the sink has what it wants (a recording's length): the flow ends
        Failed, // the sink cannot go on (a write error): the flow ends
    };

    virtual ~Sink() = default;
    virtual void start(const StreamFormat&) {}
    // The stream's bytes in order, as they came from the module.
    virtual Flow bytes(std::span<const std::uint8_t>) { return Flow::Continue; }
    // Decoded frames: `samples` holds channels samples per frame in channel order (24-bit
    // codes sign-extended); the first is frame `firstFrame` of the frames decoded so far.
    // Frames on either side of a loss are adjacent here: the loss says where they were cut.
    virtual Flow frames(std::uint64_t firstFrame, std::span<const std::int32_t> samples) = 0;
    // A loss of data, said once, when final. Also a read that failed without losing data
    // (cause ReadError, no bytes discarded, bytesMissing empty).
    virtual void loss(const LossEvent&) {}
    // Whether a loss may yet be said of frames already handed on: the time check is weighing a
    // possible gap, or a loss is found but not yet final. Said when it changes (a display can
    // hold back figures meanwhile); false at the start.
    virtual void checking(bool) {}
    // A break in the frames has just been found before sample `sampleIndex`: a loss certainly
    // happened there, said (loss) once its size is settled, seconds later. A display can say
    // so at once.
    virtual void lossFound(std::uint64_t /*sampleIndex*/) {}
    // The stream has ended: every frame and loss has been handed on.
    virtual void drain() {}
};

class Pipeline {
public:
    enum class End { SourceEnded, Stopped, SinkDone, SinkFailed };

    // Pieces of at most `chunkBytes` at a time (the decoded samples stay small, and a write that
    // fails takes at most that much with it).
    Pipeline(const StreamFormat& format, std::uint32_t chunkBytes);

    // Sinks are called in the order added; they must outlive the pipeline's flow and drain.
    void addSink(Sink& sink) { sinks_.push_back(&sink); }
    void start();
    End flow(ModuleSource& source, const std::atomic<bool>& stop);
    // After the source's reader has ended. Losses at or after frame `cutFrame` (those past the
    // end of a recording that stopped at its length) are left out.
    void drain(ModuleSource& source, std::uint64_t cutFrame = UINT64_MAX);

    const StreamFormat& format() const { return format_; }
    std::uint64_t position() const { return position_; } // stream bytes taken
    std::uint64_t framesDecoded() const { return frames_.framesDecoded(); }
    std::uint64_t leadingBytesSkipped() const { return frames_.leadingBytesSkipped(); }
    // Every loss before a stream position has been handed on once the flow is this far past it.
    std::uint64_t lossesFinalAfter() const { return lossesFinalAfter_; }

private:
    void takeNotices(ModuleSource& source);
    void settle(bool all, std::uint64_t cutFrame);
    void tellChecking(bool checking);

    StreamFormat format_;
    std::uint32_t chunkBytes_;
    std::vector<Sink*> sinks_;
    FrameStream frames_;
    std::uint64_t lossesFinalAfter_;
    LossLedger ledger_;
    std::uint64_t position_ = 0;
    std::vector<std::int32_t> samples_;
    std::vector<FrameBreak> breaks_;
    std::vector<LossEvent> settled_;
    // Where the reader dropped blocks the host ring refused: the frame cutter is told when the
    // flow reaches each, so that no frame is joined across one.
    std::deque<std::uint64_t> gaps_;
    bool checking_ = false;
};

} // namespace pipeline
