// The module's byte stream cut into the ADC's frames, for a recording that must never write a
// sample it is not sure of.
//
// A frame is 64 bit clocks: the frame bit high for 32 (even channels), then low for 32 (odd
// channels). Only a run of bytes with exactly that shape, starting where the frame bit rises, is
// taken as a frame and handed to the sample decoder (usb/decoder.h). Anything else is a break:
// the bytes up to the next such frame are thrown away and the break is reported with the sample
// index where the gap falls and the number of bytes discarded. Bytes lost on the way in leave
// no mark when they are a whole number of frames; the recorder's time check catches those. (Such
// a gap that does not fall on a frame edge joins parts of two frames into one of the right
// shape: the one case where a wrong sample cannot be told from the structure, unless the caller
// says where the gap is, as the reader does for the blocks the host refused.) A frame is taken
// only when the byte after it starts the next one, so a joined frame whose low half runs on is
// thrown away. A whole frame that follows a broken one without a rising frame bit between them
// is thrown away with it.
#pragma once

#include "util/ringBuffer.h"

#include <cstdint>
#include <span>
#include <vector>

namespace pipeline {

inline constexpr unsigned bytesPerFrame = 64;
inline constexpr unsigned maxChannels = 8;

struct FrameBreak {
    std::uint64_t sampleIndex;    // samples per channel decoded before the gap
    std::uint64_t streamPosition; // stream byte where the broken frame began
    std::uint64_t bytesDiscarded; // bytes thrown away up to the next whole frame
};

class FrameStream {
public:
    // `channelCount` channels (1..8) per decoded frame; frames are decoded in batches of at
    // most `batchFrames`, which bounds the memory the decoder's rings take.
    explicit FrameStream(unsigned channelCount, std::uint32_t batchFrames = 1024);

    // Takes the next bytes of the stream. Each whole frame adds channelCount samples to
    // `samples` (channel order, 24-bit codes sign-extended); each break that has been resolved
    // by a following whole frame is appended to `breaks`.
    void feed(std::span<const std::uint8_t> bytes, std::vector<std::int32_t>& samples,
              std::vector<FrameBreak>& breaks);
    // The end of the stream: the last whole frame is taken, and a break still open (no whole
    // frame after it) is reported with everything discarded since.
    void finish(std::vector<std::int32_t>& samples, std::vector<FrameBreak>& breaks);
    // The bytes fed next do not follow those fed so far (the reader knows bytes are missing
    // here): a frame begun before is thrown away, whatever shape the join would have, and a
    // break opens there unless the gap falls on a frame edge. A gap of whole frames that does
    // not fall on an edge is then a break like any other instead of a joined frame.
    void gap(std::vector<std::int32_t>& samples);

    unsigned channelCount() const { return channels_; }
    std::uint64_t framesDecoded() const { return frames_; }
    std::uint64_t bytesFed() const { return fed_; }
    // Bytes before the first whole frame: the stream seldom starts at a frame edge. Not a loss.
    std::uint64_t leadingBytesSkipped() const { return leading_; }
    bool synchronised() const { return synced_; }

private:
    void process(std::vector<std::int32_t>& samples, std::vector<FrameBreak>& breaks);
    // The whole frame kept back for the byte after it (in step, alone in work_), taken.
    void takeKeptFrame(std::vector<std::int32_t>& samples);
    void decodeFrames(const std::uint8_t* frames, std::uint32_t count,
                      std::vector<std::int32_t>& samples);

    unsigned channels_;
    std::uint32_t batchFrames_;
    std::vector<std::uint8_t> work_; // bytes not yet taken: at most a frame's worth between feeds
    std::uint64_t workStart_ = 0;    // stream position of work_[0]
    int previousBit_ = -1;           // frame bit of the byte before work_[0]; -1 at the start
    bool synced_ = false;
    bool started_ = false; // a first whole frame has been found
    bool breakOpen_ = false;
    FrameBreak open_{};
    std::uint64_t frames_ = 0;
    std::uint64_t fed_ = 0;
    std::uint64_t leading_ = 0;
    RingBuffer<std::uint8_t> decodeBytes_;
    RingBuffer<std::int32_t> decodeChannels_[maxChannels];
};

} // namespace pipeline
