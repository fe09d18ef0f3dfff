// The stream cut into frames: every sample of a clean stream whatever the chunking and channel
// count, and for each kind of gap exactly the frames that arrived whole, with the break at the
// right sample index.
#include "pipeline/frameStream.h"
#include "platform/sim/adc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using pipeline::FrameBreak;
using pipeline::FrameStream;

std::int32_t expectedSample(unsigned channel, std::uint64_t frame) {
    const std::uint32_t code = sim::Adc::sample(channel, frame);
    return static_cast<std::int32_t>(code << 8) >> 8;
}

std::vector<std::uint8_t> adcStream(std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        bytes[i] = sim::Adc::streamByte(first + i);
    }
    return bytes;
}

struct Result {
    std::vector<std::int32_t> samples;
    std::vector<FrameBreak> breaks;
    std::uint64_t leading;
};

// Feeds `bytes` in chunks of random sizes (1..maxChunk), then ends the stream.
Result run(unsigned channels, const std::vector<std::uint8_t>& bytes, std::size_t maxChunk,
           unsigned seed = 1) {
    FrameStream stream(channels, 16); // small batches: many batch edges
    Result r;
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> size(1, maxChunk);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(size(random), bytes.size() - at);
        stream.feed(std::span(bytes).subspan(at, n), r.samples, r.breaks);
        at += n;
    }
    stream.finish(r.samples, r.breaks);
    r.leading = stream.leadingBytesSkipped();
    return r;
}

// The frames of the ADC's stream that the samples are, in order.
void expectFrames(const Result& r, unsigned channels, const std::vector<std::uint64_t>& frames) {
    ASSERT_EQ(r.samples.size(), frames.size() * channels);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            ASSERT_EQ(r.samples[i * channels + c], expectedSample(c, frames[i]))
                << "output frame " << i << " (ADC frame " << frames[i] << ") channel " << c;
        }
    }
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t f = from; f < to; ++f) {
        v.push_back(f);
    }
    return v;
}

TEST(FrameStream, EveryChannelCountAndChunkingGivesEverySample) {
    const auto bytes = adcStream(0, 64 * 500);
    for (unsigned channels = 1; channels <= 8; ++channels) {
        for (const std::size_t maxChunk : {std::size_t{1}, std::size_t{63}, std::size_t{4096}}) {
            SCOPED_TRACE(::testing::Message()
                         << channels << " channels, chunks up to " << maxChunk);
            const Result r = run(channels, bytes, maxChunk, channels);
            expectFrames(r, channels, range(0, 500));
            EXPECT_TRUE(r.breaks.empty());
            EXPECT_EQ(r.leading, 0u);
        }
    }
}

TEST(FrameStream, StartsAtTheFirstWholeFrameWithoutCallingItALoss) {
    // The module's stream seldom starts at a frame edge: here 37 bytes into frame 3.
    const auto bytes = adcStream(3 * 64 + 37, 64 * 50);
    const Result r = run(8, bytes, 100);
    EXPECT_EQ(r.leading, 27u);
    EXPECT_TRUE(r.breaks.empty());
    expectFrames(r, 8, range(4, 4 + 49));
}

// Bytes [offset, offset + count) of a 400-frame stream never arrive.
struct Gap {
    const char* name;
    std::uint64_t offset;
    std::uint64_t count;
    bool seen;                    // whether the frames show it
    std::uint64_t breakSample;    // where the break is reported: the first frame not written
    std::uint64_t bytesDiscarded; //
    std::uint64_t resumedAt;      // the first frame written after it
};

class FrameStreamGap : public ::testing::TestWithParam<Gap> {};

TEST_P(FrameStreamGap, WritesOnlyWholeFramesAndReportsTheBreakOnce) {
    const Gap& g = GetParam();
    constexpr std::uint64_t total = 64 * 400;
    auto bytes = adcStream(0, total);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(g.offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(g.offset + g.count));
    // The frames before the gap and those from resumedAt on, in order; no other sample.
    std::vector<std::uint64_t> whole;
    const std::uint64_t firstNotWritten = g.seen ? g.breakSample : g.offset / 64;
    for (std::uint64_t f = 0; f < 400; ++f) {
        if (f < firstNotWritten || f >= g.resumedAt) {
            whole.push_back(f);
        }
    }
    for (const std::size_t maxChunk : {std::size_t{50}, std::size_t{70000}}) {
        const Result r = run(8, bytes, maxChunk);
        expectFrames(r, 8, whole);
        if (!g.seen) {
            EXPECT_TRUE(r.breaks.empty());
            continue;
        }
        ASSERT_EQ(r.breaks.size(), 1u);
        EXPECT_EQ(r.breaks[0].sampleIndex, g.breakSample);
        EXPECT_EQ(r.breaks[0].streamPosition, g.breakSample * 64);
        EXPECT_EQ(r.breaks[0].bytesDiscarded, g.bytesDiscarded);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, FrameStreamGap,
    ::testing::Values(
        // One byte inside frame 15: the other 63 bytes of that frame go.
        Gap{"oneByte", 15 * 64 + 40, 1, true, 15, 63, 16},
        // 510 bytes from a frame edge: frames 100..107 lose bytes, 2 low bytes of 107 remain.
        // Frame 99's low half then runs on for 34 bytes, as it would if the gap had begun 2
        // bytes before its end and joined it to another: it goes too.
        Gap{"bytes510", 100 * 64, 510, true, 99, 66, 108},
        // 510 bytes from byte 20 of frame 100: 20 bytes of it and 46 of frame 108 remain, a
        // high run of 34 that no frame is taken from.
        Gap{"bytes510Unaligned", 100 * 64 + 20, 510, true, 100, 66, 109},
        // The low half of frame 50: frame 51's high half follows 50's, a run of 64 high bytes
        // that cannot be told apart, so 51 goes with 50.
        Gap{"lowHalf", 50 * 64 + 32, 32, true, 50, 96, 52},
        // From byte 50 of frame 60 to byte 40 of frame 70: 60's high half and the start of its
        // low half, then 70's low half from byte 40, make a frame of the right shape whose low
        // half runs on for 42 bytes. It is not written.
        Gap{"lowHalfIntoLowHalf", 60 * 64 + 50, 630, true, 60, 74, 71},
        // Exactly one frame: the structure cannot show it.
        Gap{"oneFrame", 200 * 64, 64, false, 0, 0, 201}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes [offset, offset + count) of the stream (which starts `start` bytes in) never arrive, and
// the reader says where: no frame is joined across the gap, whole frames or not.
struct ToldGap {
    const char* name;
    std::uint64_t start;
    std::uint64_t offset; // in the stream fed
    std::uint64_t count;
    bool seen;
    std::uint64_t breakSample;
    std::uint64_t bytesDiscarded;
    std::uint64_t resumedAt; // ADC frame
    std::uint64_t leading;
};

class FrameStreamToldGap : public ::testing::TestWithParam<ToldGap> {};

TEST_P(FrameStreamToldGap, NoFrameIsJoinedAcrossIt) {
    const ToldGap& g = GetParam();
    const auto before = adcStream(g.start, g.offset);
    const auto after = adcStream(g.start + g.offset + g.count, 64 * 20);
    for (const std::size_t chunk : {std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(::testing::Message() << "chunks of " << chunk);
        FrameStream stream(8, 4);
        Result r;
        for (const auto* part : {&before, &after}) {
            for (std::size_t at = 0; at < part->size(); at += chunk) {
                const std::size_t n = std::min(chunk, part->size() - at);
                stream.feed(std::span(*part).subspan(at, n), r.samples, r.breaks);
            }
            if (part == &before) {
                stream.gap(r.samples);
            }
        }
        stream.finish(r.samples, r.breaks);
        std::vector<std::uint64_t> whole;
        for (std::uint64_t f = 0; f < 200; ++f) {
            const std::uint64_t begin = 64 * f;
            if ((begin >= g.start && begin + 64 <= g.start + g.offset) ||
                (f >= g.resumedAt && begin + 64 <= g.start + g.offset + g.count + after.size())) {
                whole.push_back(f);
            }
        }
        expectFrames(r, 8, whole);
        EXPECT_EQ(stream.leadingBytesSkipped(), g.leading);
        if (!g.seen) {
            EXPECT_TRUE(r.breaks.empty());
            continue;
        }
        ASSERT_EQ(r.breaks.size(), 1u);
        EXPECT_EQ(r.breaks[0].sampleIndex, g.breakSample);
        EXPECT_EQ(r.breaks[0].bytesDiscarded, g.bytesDiscarded);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, FrameStreamToldGap,
    ::testing::Values(
        // Ten whole frames from byte 20 of frame 30: untold, frame 30's first 20 bytes and the
        // last 44 of frame 40 make one of the right shape.
        ToldGap{"framesOffEdge", 0, 30 * 64 + 20, 640, true, 30, 64, 41, 0},
        // The same on an edge: nothing to throw away, nothing to report.
        ToldGap{"framesOnEdge", 0, 30 * 64, 640, false, 0, 0, 40, 0},
        // A stream that began 37 bytes into frame 3; 69 bytes from byte 10 of frame 10 on:
        // its 10 bytes and the last 49 of frame 11 go.
        ToldGap{"oddBytes", 3 * 64 + 37, 27 + 6 * 64 + 10, 69, true, 6, 10 + 49, 12, 27},
        // Before the first whole frame: the bytes before it are the stream's start, not a loss.
        ToldGap{"beforeTheFirstFrame", 3 * 64 + 37, 20, 640, false, 0, 0, 14, 27}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameStream, GarbageUntilTheEndIsOneBreakWithEverythingDiscarded) {
    auto bytes = adcStream(0, 64 * 10);
    bytes.resize(64 * 10 + 500, 0x00); // the frame bit stays low: no frame ever again
    const Result r = run(4, bytes, 128);
    // The last frame's low half runs on into the garbage: it is not taken either.
    expectFrames(r, 4, range(0, 9));
    ASSERT_EQ(r.breaks.size(), 1u);
    EXPECT_EQ(r.breaks[0].sampleIndex, 9u);
    EXPECT_EQ(r.breaks[0].bytesDiscarded, 564u);
}

} // namespace
