// The stream decoder on its own rings: the frame format, early and late frame edges, the
// channel count and rings without storage, and the simulated ADC's stream decoded whole.
#include "platform/sim/adc.h"
#include "support/capturedOutput.h"
#include "support/decoderModel.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace {

using testsupport::capturedOutput;

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        rings.stream.resize(326400);
        for (auto& ring : rings.channels) {
            ring.resize(100);
        }
    }
    void store(const std::vector<std::uint8_t>& bytes) {
        rings.stream.pushMany(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    // One half-frame: `length` bytes with the given frame bit; `lines(i)` gives data lines
    // 0..3 of byte i in bits 0..3.
    template <typename F>
    static std::vector<std::uint8_t> halfFrame(unsigned frameBit, unsigned length, F lines) {
        std::vector<std::uint8_t> bytes;
        for (unsigned i = 0; i < length; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(frameBit | (lines(i) & 0x0F) << 1));
        }
        return bytes;
    }
    // Item 0 is the oldest, so the result follows the order in which the half-frames were decoded.
    std::vector<std::int32_t> samples(unsigned channel) {
        std::vector<std::int32_t> out;
        auto& ring = rings.channels[channel];
        for (std::uint32_t i = 0; i < ring.count(); ++i) {
            out.push_back(ring.item(i));
        }
        return out;
    }
    // `from` must be a different vector than `to`: inserting a vector's own range into itself is
    // undefined.
    static void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& from) {
        to.insert(to.end(), from.begin(), from.end());
    }

    testsupport::DecoderRings rings;
};

TEST_F(DecoderTest, FewerThan50BytesChangeNothing) {
    store(std::vector<std::uint8_t>(49, 0x03));
    EXPECT_FALSE(rings.decode());
    EXPECT_EQ(rings.stream.count(), 49u);
    EXPECT_EQ(rings.channels[0].count(), 0u);
}

TEST_F(DecoderTest, AnOverlongHalfFrameWarnsForEveryByteBeyond32) {
    // No edge in 50 bytes: the first 24 give the sample, the next 8 are idle clocks, and the last
    // 18 cause one warning each. One call consumes them all, so the ring ends empty.
    store(halfFrame(1, 50, [](unsigned) { return 0x1; }));
    bool result = false;
    const std::string out = capturedOutput([&] { result = rings.decode(); });
    EXPECT_TRUE(result);
    // 24 high bits are 0xFFFFFF, kept as 16777215 and not sign-extended to -1.
    EXPECT_EQ(samples(0), std::vector<std::int32_t>{16777215});
    // A call with frame bit 1 fills all the even channels, so lines that stayed low still give a
    // sample of 0, while the odd channels get no sample.
    for (unsigned c : {2u, 4u, 6u}) {
        EXPECT_EQ(samples(c), std::vector<std::int32_t>{0}) << "channel " << c;
    }
    for (unsigned c : {1u, 3u, 5u, 7u}) {
        EXPECT_TRUE(samples(c).empty()) << "channel " << c;
    }
    std::string warnings;
    for (int i = 0; i < 18; ++i) {
        warnings += "Warning: Over 32 clock cycles seen for one sample!\n";
    }
    EXPECT_EQ(out, warnings);
    EXPECT_EQ(rings.stream.count(), 0u);
}

TEST_F(DecoderTest, AlternatingHalfFramesFillEvenAndOddChannelsInTurn) {
    std::vector<std::uint8_t> stream;
    for (unsigned h = 0; h < 6; ++h) {
        // Half-frame h carries the value h + 1 (in its low bits) on every data line.
        append(stream, halfFrame(h % 2 == 0 ? 1 : 0, 32, [h](unsigned i) {
                   // Byte i carries bit 23 - i of the value, so for h = 2 the value 3 sets the
                   // lines in bytes 22 and 23 only. The test for i < 24 has to come first: beyond
                   // it the unsigned 23 - i wraps to a huge shift count.
                   return i < 24 && ((h + 1) >> (23 - i)) & 1 ? 0xF : 0x0;
               }));
    }
    store(stream);
    std::string out;
    int calls = 0;
    out = capturedOutput([&] {
        while (rings.decode()) {
            ++calls;
        }
    });
    EXPECT_EQ(out, "");
    // Six half-frames are 192 bytes and each call takes 32, so calls start with 192, 160, 128, 96
    // and 64 bytes; the remaining 32 are too few.
    EXPECT_EQ(calls, 5) << "the last half-frame is fewer than 50 bytes";
    EXPECT_EQ(rings.stream.count(), 32u);
    EXPECT_EQ(samples(0), (std::vector<std::int32_t>{1, 3, 5}));
    EXPECT_EQ(samples(6), (std::vector<std::int32_t>{1, 3, 5}));
    EXPECT_EQ(samples(1), (std::vector<std::int32_t>{2, 4}));
    EXPECT_EQ(samples(7), (std::vector<std::int32_t>{2, 4}));
}

TEST_F(DecoderTest, AnEarlyFrameEdgeCutsTheSampleShort) {
    // 9 + 41 is exactly the 50 bytes a call needs. The nine high bits fill the sample from the
    // top, and the edge leaves bits 14 to 0 at zero.
    std::vector<std::uint8_t> stream = halfFrame(1, 9, [](unsigned) { return 0x1; });
    append(stream, halfFrame(0, 41, [](unsigned) { return 0x0; }));
    store(stream);
    EXPECT_TRUE(rings.decode());
    EXPECT_EQ(samples(0), std::vector<std::int32_t>{0xFF8000}) << "bits 23 to 15";
    EXPECT_EQ(rings.stream.count(), 41u) << "the byte with the new level stays";
}

TEST_F(DecoderTest, BitsArriveMostSignificantFirstAndOtherBusLinesAreIgnored) {
    std::vector<std::uint8_t> stream =
        halfFrame(1, 32, [](unsigned i) { return i == 0 || i == 23 ? 0x1 : 0x0; });
    for (auto& b : stream) {
        b |= 0xE0; // bits 5..7 carry nothing for the decoder
    }
    // Brings the ring to 64 bytes, since the first half-frame alone is below the 50 a call needs.
    append(stream, halfFrame(0, 32, [](unsigned) { return 0; }));
    store(stream);
    EXPECT_TRUE(rings.decode());
    EXPECT_EQ(samples(0), std::vector<std::int32_t>{8388609});
    EXPECT_EQ(samples(2), std::vector<std::int32_t>{0});
}

struct GateCase {
    std::uint8_t channelCount;
    std::vector<unsigned> evenFilled; // channels that get a sample from a frame-bit-1 call
    std::vector<unsigned> oddFilled;  // ... and from the frame-bit-0 call after it
};

class DecoderChannelGate : public DecoderTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(DecoderChannelGate, OnlyChannelsBelowTheCountAreFilledButAllBytesAreConsumed) {
    const GateCase& c = GetParam();
    rings.channelCount = c.channelCount;
    std::vector<std::uint8_t> stream = halfFrame(1, 32, [](unsigned) { return 0xF; });
    append(stream, halfFrame(0, 32, [](unsigned) { return 0xF; }));
    // Only there to let the second call run: the calls see 96 and then 64 bytes, and 32 stay
    // behind.
    append(stream, halfFrame(1, 32, [](unsigned) { return 0x0; }));
    store(stream);
    EXPECT_TRUE(rings.decode());
    EXPECT_EQ(rings.stream.count(), 64u);
    EXPECT_TRUE(rings.decode());
    EXPECT_EQ(rings.stream.count(), 32u);
    for (unsigned ch = 0; ch < 8; ++ch) {
        const auto& filled = ch % 2 == 0 ? c.evenFilled : c.oddFilled;
        const bool expectSample = std::find(filled.begin(), filled.end(), ch) != filled.end();
        EXPECT_EQ(samples(ch).size(), expectSample ? 1u : 0u) << "channel " << ch;
    }
}

// Count 3 splits both halves: channels 0 and 2 come from the first call, only channel 1 from the
// second. Count 12 must act like 8, as there are eight rings, and count 0 fills nothing yet still
// consumes the bytes.
INSTANTIATE_TEST_SUITE_P(Counts, DecoderChannelGate,
                         ::testing::Values(GateCase{8, {0, 2, 4, 6}, {1, 3, 5, 7}},
                                           GateCase{3, {0, 2}, {1}}, GateCase{0, {}, {}},
                                           GateCase{1, {0}, {}},
                                           GateCase{12, {0, 2, 4, 6}, {1, 3, 5, 7}}));

TEST_F(DecoderTest, ACallerWithFewerRingsThanTheCountGetsOnlyThoseFilled) {
    std::vector<std::uint8_t> stream = halfFrame(1, 32, [](unsigned) { return 0xF; });
    append(stream, halfFrame(0, 32, [](unsigned) { return 0xF; }));
    append(stream, halfFrame(1, 32, [](unsigned) { return 0x0; }));
    store(stream);
    // The span holds rings 0..2 while the count says 8, so the smaller of the two has to limit the
    // writes; rings 3..7 show whether anything went past the span.
    const std::span<RingBuffer<std::int32_t>> three(rings.channels, 3);
    EXPECT_TRUE(decoder::decodeSamples(rings.stream, three, 8));
    EXPECT_TRUE(decoder::decodeSamples(rings.stream, three, 8));
    EXPECT_EQ(rings.stream.count(), 32u);
    for (unsigned c = 0; c < 8; ++c) {
        EXPECT_EQ(samples(c).size(), c < 3 ? 1u : 0u) << "channel " << c;
    }
}

TEST_F(DecoderTest, AChannelRingWithoutStorageStopsTheDecoderWithoutLosingBytes) {
    std::vector<std::uint8_t> stream = halfFrame(1, 32, [](unsigned) { return 0xF; });
    append(stream, halfFrame(0, 32, [](unsigned) { return 0xF; }));
    store(stream);
    rings.channels[3].resize(0);
    EXPECT_TRUE(rings.decode()) << "the even channels all have storage";
    EXPECT_FALSE(rings.decode()) << "channel 3 has none";
    EXPECT_EQ(rings.stream.count(), 32u);
    EXPECT_TRUE(samples(1).empty());
}

TEST_F(DecoderTest, GivesBackExactlyWhatTheSimulatedAdcSent) {
    // A byte ring far smaller than the stream, refilled as it drains: the stream wraps around
    // the ring hundreds of times.
    constexpr std::uint32_t frames = 600;
    constexpr std::uint32_t ringBytes = 1000;
    rings.stream.resize(ringBytes);
    for (auto& ring : rings.channels) {
        // Room for more than the 600 samples a channel can get, so none is overwritten and item n
        // is still sample n at the end.
        ring.resize(frames + 5);
    }
    std::uint64_t next = 0;
    const std::uint64_t total = std::uint64_t{frames} * sim::Adc::bytesPerFrame;
    std::string out = capturedOutput([&] {
        for (;;) {
            std::vector<std::uint8_t> chunk;
            // Refilling stops once ring and chunk together reach 923 bytes, so the 1000-byte ring
            // never overflows and loses unread bytes.
            while (next < total && rings.stream.count() + chunk.size() < ringBytes - 77) {
                chunk.push_back(sim::Adc::streamByte(next++));
            }
            store(chunk);
            // While bytes are still to come, the ring is refilled well above 50 before each call,
            // so the decoder declines only after the stream has ended and the ring has drained.
            if (!rings.decode()) {
                break;
            }
        }
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(rings.stream.count(), 32u) << "the last half-frame stays";
    for (unsigned c = 0; c < 8; ++c) {
        // The half-frame left in the ring belongs to the odd channels, which therefore end one
        // sample short.
        const std::uint32_t expectedCount = c % 2 == 0 ? frames : frames - 1;
        const auto got = samples(c);
        ASSERT_EQ(got.size(), expectedCount) << "channel " << c;
        for (std::uint32_t n = 0; n < expectedCount; ++n) {
            ASSERT_EQ(static_cast<std::uint32_t>(got[n]), sim::Adc::sample(c, n))
                << "channel " << c << " sample " << n;
        }
    }
}

} // namespace
