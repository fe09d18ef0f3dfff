#include "pipeline/frameStream.h"

#include "usb/decoder.h"
#include "usb/streamWords.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pipeline {

namespace {

using streamWords::load8;
using streamWords::lowBits;
constexpr std::uint32_t halfFrame = bytesPerFrame / 2;

// Frame bit high on the first 32 bytes and low on the last 32.
bool wholeFrame(const std::uint8_t* bytes) {
    std::uint64_t high = lowBits;
    std::uint64_t low = 0;
    for (unsigned i = 0; i < halfFrame; i += 8) {
        high &= load8(bytes + i);
        low |= load8(bytes + halfFrame + i);
    }
    return (high & lowBits) == lowBits && (low & lowBits) == 0;
}

std::int32_t signExtend24(std::int32_t code) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(code) << 8) >> 8;
}

// Follows the last half-frame of a batch so that the decoder sees where it ends.
constexpr std::uint8_t frameEdge[halfFrame] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                               1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

} // namespace

FrameStream::FrameStream(unsigned channelCount, std::uint32_t batchFrames)
    : channels_(std::clamp(channelCount, 1u, maxChannels)),
      batchFrames_(std::max<std::uint32_t>(batchFrames, 1)) {
    decodeBytes_.resize(batchFrames_ * bytesPerFrame + halfFrame);
    for (unsigned c = 0; c < channels_; ++c) {
        decodeChannels_[c].resize(batchFrames_);
    }
    work_.reserve(2 * bytesPerFrame);
}

void FrameStream::feed(std::span<const std::uint8_t> bytes, std::vector<std::int32_t>& samples,
                       std::vector<FrameBreak>& breaks) {
    fed_ += bytes.size();
    // The frame kept back for the byte after it: that byte has come.
    if (!bytes.empty() && (bytes[0] & 1) != 0) {
        takeKeptFrame(samples);
    }
    // Whole frames straight from the caller's bytes while in step and nothing is carried over:
    // the usual case, with no copy.
    if (work_.empty() && synced_) {
        std::size_t run = 0;
        while (bytes.size() - run > bytesPerFrame && wholeFrame(bytes.data() + run) &&
               (bytes[run + bytesPerFrame] & 1) != 0) {
            run += bytesPerFrame;
        }
        if (run > 0) {
            decodeFrames(bytes.data(), static_cast<std::uint32_t>(run / bytesPerFrame), samples);
            workStart_ += run;
            previousBit_ = 0;
            bytes = bytes.subspan(run);
        }
    }
    work_.insert(work_.end(), bytes.begin(), bytes.end());
    process(samples, breaks);
}

void FrameStream::process(std::vector<std::int32_t>& samples, std::vector<FrameBreak>& breaks) {
    const std::uint8_t* const b = work_.data();
    const std::size_t n = work_.size();
    std::size_t i = 0;
    // A frame is taken only once the byte after it is known to start the next one (the frame
    // bit rises): a low half that runs on has lost bytes, and the frame before may be joined
    // from two.
    const auto taken = [&](std::size_t at) {
        return n - at > bytesPerFrame && wholeFrame(b + at) && (b[at + bytesPerFrame] & 1) != 0;
    };
    while (n - i > bytesPerFrame) {
        if (synced_) {
            std::size_t j = i;
            while (taken(j)) {
                j += bytesPerFrame;
            }
            if (j > i) {
                decodeFrames(b + i, static_cast<std::uint32_t>((j - i) / bytesPerFrame), samples);
                i = j;
            }
            if (n - i <= bytesPerFrame) {
                break;
            }
            synced_ = false;
            breakOpen_ = true;
            open_ = FrameBreak{frames_, workStart_ + i, 0};
        }
        // Looking for the next frame: the frame bit rises there (a high run longer than 32 has
        // lost bytes, and its last 32 may join two frames), then the shape is whole. At the very
        // start of the stream nothing is known before the first byte, and nothing was lost.
        std::size_t p = i;
        bool found = false;
        for (; n - p > bytesPerFrame; ++p) {
            const int before = p == 0 ? previousBit_ : (b[p - 1] & 1);
            if ((b[p] & 1) != 0 && before != 1 && taken(p)) {
                found = true;
                break;
            }
        }
        const std::size_t discarded = p - i;
        if (!started_) {
            leading_ += discarded;
        } else {
            open_.bytesDiscarded += discarded;
        }
        i = p;
        if (!found) {
            break;
        }
        synced_ = true;
        started_ = true;
        if (breakOpen_) {
            breaks.push_back(open_);
            breakOpen_ = false;
        }
    }
    if (i > 0) {
        previousBit_ = b[i - 1] & 1;
        workStart_ += i;
        work_.erase(work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void FrameStream::finish(std::vector<std::int32_t>& samples, std::vector<FrameBreak>& breaks) {
    // A whole frame waiting for the byte after it: the stream ends there.
    takeKeptFrame(samples);
    if (breakOpen_) {
        open_.bytesDiscarded += work_.size();
        breaks.push_back(open_);
        breakOpen_ = false;
    } else if (!started_) {
        leading_ += work_.size();
    }
    // Otherwise what is left is the start of a frame that the recording stopped before: not a
    // loss.
    workStart_ += work_.size();
    work_.clear();
    synced_ = false;
}

void FrameStream::takeKeptFrame(std::vector<std::int32_t>& samples) {
    if (synced_ && work_.size() == bytesPerFrame && wholeFrame(work_.data())) {
        decodeFrames(work_.data(), 1, samples);
        workStart_ += bytesPerFrame;
        work_.clear();
        previousBit_ = 0;
    }
}

void FrameStream::gap(std::vector<std::int32_t>& samples) {
    // A whole frame waiting for the byte after it ended where the bytes stop: it is the ADC's.
    takeKeptFrame(samples);
    if (!started_) {
        leading_ += work_.size();
    } else if (breakOpen_) {
        open_.bytesDiscarded += work_.size();
    } else if (!work_.empty()) {
        // In step, with a frame begun: it cannot be finished from what follows.
        breakOpen_ = true;
        open_ = FrameBreak{frames_, workStart_, work_.size()};
        synced_ = false;
    }
    workStart_ += work_.size();
    work_.clear();
    // Nothing is known of the byte before the next one.
    previousBit_ = -1;
}

void FrameStream::decodeFrames(const std::uint8_t* frames, std::uint32_t count,
                               std::vector<std::int32_t>& samples) {
    const std::span<RingBuffer<std::int32_t>> rings(decodeChannels_, maxChannels);
    while (count > 0) {
        const std::uint32_t batch = std::min(count, batchFrames_);
        decodeBytes_.pushMany(frames, batch * bytesPerFrame);
        decodeBytes_.pushMany(frameEdge, halfFrame);
        for (std::uint32_t h = 0; h < 2 * batch; ++h) {
            decoder::decodeSamples(decodeBytes_, rings, channels_);
        }
        decodeBytes_.drop(decodeBytes_.count());
        const std::size_t at = samples.size();
        samples.resize(at + std::size_t{batch} * channels_);
        std::int32_t* out = samples.data() + at;
        for (unsigned c = 0; c < channels_; ++c) {
            RingBuffer<std::int32_t>& ring = decodeChannels_[c];
            for (std::uint32_t f = 0; f < batch; ++f) {
                out[std::size_t{f} * channels_ + c] = signExtend24(ring.item(f));
            }
            ring.drop(ring.count());
        }
        frames_ += batch;
        frames += std::size_t{batch} * bytesPerFrame;
        count -= batch;
    }
}

} // namespace pipeline
