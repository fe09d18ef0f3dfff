// The decoder against its reference model (support/decoderModel.h) on seeded random streams:
// half-frames of random length (an edge inside the sample or among the idle clocks, exactly 32,
// overlong ones that warn, runs far longer than one look at the stream), stray frame-bit flips
// and random bits 5..7; byte rings from none to larger than a stream with their oldest item
// anywhere in the storage, so that the window the decoder reads wraps around its end; channel
// rings without storage or small enough to wrap; every channel count, and counts above 8.
// Every decode call is checked against the model: its answer, the bytes it consumed, the sample
// it wrote and the warnings it printed; after each chunk every item and every slot of every ring.
#include "platform/sim/adc.h"
#include "support/capturedOutput.h"
#include "support/decoderModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::capturedOutput;
using testsupport::DecoderModel;
using testsupport::DecoderRings;

std::string warningLines(std::uint64_t n) {
    std::string text;
    for (; n > 0; --n) {
        text += testsupport::overlongWarning;
    }
    return text;
}

class DecoderVsModel : public ::testing::Test {
protected:
    // Byte rings of `capacity` whose oldest slot is `head`; channel rings of the given sizes.
    void prepare(std::uint32_t capacity, std::uint32_t head, unsigned channelCount,
                 const std::vector<std::uint32_t>& channelCapacities) {
        rings.stream.resize(capacity);
        model.stream.resize(capacity);
        store(std::vector<std::uint8_t>(head, 0xA5));
        rings.stream.drop(rings.stream.count());
        model.stream.drop(model.stream.count());
        rings.channelCount = channelCount;
        model.channelCount = channelCount;
        for (unsigned c = 0; c < decoder::maxChannels; ++c) {
            rings.channels[c].resize(channelCapacities[c]);
            model.channels[c].resize(channelCapacities[c]);
        }
        model.warnings = 0;
    }

    void store(const std::vector<std::uint8_t>& bytes) {
        rings.stream.pushMany(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        model.store(bytes);
    }

    // Decodes on both until the decoder declines, or for at most `calls` calls; then compares
    // everything. Returns the first difference (empty: none).
    std::string drain(std::uint32_t calls = UINT32_MAX) {
        const std::uint64_t warningsBefore = model.warnings;
        std::string failure;
        const std::string out = capturedOutput([&] {
            for (std::uint32_t i = 0; i < calls && failure.empty(); ++i) {
                const bool more = rings.decode();
                if (more != model.decode()) {
                    failure =
                        "decode call " + std::to_string(i) + " answered " + std::to_string(more);
                } else {
                    failure = testsupport::compareDecoder(rings, model, false);
                }
                if (!more) {
                    break;
                }
            }
        });
        if (!failure.empty()) {
            return failure;
        }
        if (out != warningLines(model.warnings - warningsBefore)) {
            return "printed \"" + out + "\", model " +
                   std::to_string(model.warnings - warningsBefore) + " warnings";
        }
        return testsupport::compareDecoder(rings, model, true);
    }

    DecoderRings rings;
    DecoderModel model;
};

struct StreamShape {
    const char* name;
    unsigned shortPercent;    // half-frames of 1..31 bytes
    unsigned longPercent;     // half-frames of 33..72 bytes
    unsigned veryLongPercent; // half-frames of 100..499 bytes; the rest are exactly 32
    unsigned flipPerMille;    // bytes whose frame bit is flipped
};

std::vector<std::uint8_t> randomStream(std::mt19937& rng, const StreamShape& shape,
                                       unsigned halfFrames) {
    auto upTo = [&rng](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n)(rng); };
    std::vector<std::uint8_t> bytes;
    unsigned level = upTo(1);
    for (unsigned h = 0; h < halfFrames; ++h, level ^= 1u) {
        const unsigned kind = upTo(99);
        unsigned length = 32;
        if (kind < shape.shortPercent) {
            length = 1 + upTo(30);
        } else if (kind < shape.shortPercent + shape.longPercent) {
            length = 33 + upTo(39);
        } else if (kind < shape.shortPercent + shape.longPercent + shape.veryLongPercent) {
            length = 100 + upTo(399);
        }
        for (unsigned i = 0; i < length; ++i) {
            // Data lines and the other bus lines random, the frame bit as the half-frame says
            // unless this byte is one of the rare flips.
            const unsigned frameBit = upTo(999) < shape.flipPerMille ? level ^ 1u : level;
            bytes.push_back(static_cast<std::uint8_t>((upTo(255) & ~1u) | frameBit));
        }
    }
    return bytes;
}

class DecoderProperty : public DecoderVsModel, public ::testing::WithParamInterface<StreamShape> {};

TEST_P(DecoderProperty, EveryDecodeMatchesTheModel) {
    const StreamShape& shape = GetParam();
    // Byte rings from none (or too small ever to decode) to larger than a stream.
    static const std::uint32_t capacities[] = {0, 49, 50, 51, 64, 97, 130, 256, 1000, 4096};
    for (unsigned channelCount = 0; channelCount <= 9; ++channelCount) {
        for (unsigned seed = 0; seed < 12; ++seed) {
            std::mt19937 rng(channelCount * 1000 + seed);
            auto upTo = [&rng](unsigned n) {
                return std::uniform_int_distribution<unsigned>(0, n)(rng);
            };
            const std::uint32_t capacity = capacities[upTo(std::size(capacities) - 1)];
            std::vector<std::uint32_t> channelCapacities(decoder::maxChannels);
            for (auto& c : channelCapacities) {
                // Mostly small rings that wrap many times; one in ten without storage.
                c = upTo(9) == 0 ? 0 : 1 + upTo(upTo(1) ? 5 : 300);
            }
            prepare(capacity, capacity == 0 ? 0 : upTo(capacity - 1), channelCount,
                    channelCapacities);

            const std::vector<std::uint8_t> stream = randomStream(rng, shape, 120);
            const std::string trace =
                "channel count " + std::to_string(channelCount) + ", seed " + std::to_string(seed);
            for (std::size_t at = 0; at < stream.size();) {
                const std::size_t n = std::min<std::size_t>(1 + upTo(150), stream.size() - at);
                store(std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                stream.begin() +
                                                    static_cast<std::ptrdiff_t>(at + n)));
                at += n;
                // Sometimes stop draining early, so that bytes pile up and overflow the ring.
                const std::uint32_t calls = upTo(4) == 0 ? upTo(2) : UINT32_MAX;
                ASSERT_EQ(drain(calls), "") << trace << ", stream byte " << at;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DecoderProperty,
                         ::testing::Values(StreamShape{"WellFormed", 0, 0, 0, 0},
                                           StreamShape{"MixedLengths", 25, 25, 0, 0},
                                           StreamShape{"MixedLengthsAndFlips", 25, 25, 5, 20},
                                           StreamShape{"MostlyLong", 5, 60, 20, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecoderVsModel, SimulatedAdcStreamAcrossTheWrapForEveryChannelCount) {
    std::vector<std::uint8_t> stream;
    for (std::uint64_t i = 0; i < 40 * sim::Adc::bytesPerFrame; ++i) {
        stream.push_back(sim::Adc::streamByte(i));
    }
    for (unsigned channels = 0; channels <= decoder::maxChannels; ++channels) {
        prepare(333, 300, channels, std::vector<std::uint32_t>(8, 16));
        for (std::size_t at = 0; at < stream.size(); at += 100) {
            store(std::vector<std::uint8_t>(
                stream.begin() + static_cast<std::ptrdiff_t>(at),
                stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, stream.size()))));
            ASSERT_EQ(drain(), "") << channels << " channels, stream byte " << at;
        }
        EXPECT_EQ(rings.stream.count(), 32u) << channels << " channels";
        EXPECT_EQ(model.warnings, 0u);
    }
}

TEST_F(DecoderVsModel, SkipToFrameEdgeForAnyLevelAndLimit) {
    std::mt19937 rng(7);
    struct Case {
        std::int32_t level;
        std::uint32_t maxSkip;
    };
    const Case cases[] = {{0, 8}, {1, 8}, {1, 0}, {0, 300}, {1, 0xFFFFFFFF}, {-1, 0}, {2, 0}};
    const StreamShape shape{"MostlyLong", 5, 60, 20, 5};
    for (const Case& c : cases) {
        for (std::uint32_t capacity : {0u, 40u, 300u, 1500u}) {
            prepare(capacity, capacity / 3, 8, std::vector<std::uint32_t>(8, 4));
            std::vector<std::uint8_t> stream;
            while (stream.size() < capacity + 1) {
                const auto more = randomStream(rng, shape, 4);
                stream.insert(stream.end(), more.begin(), more.end());
            }
            store(stream);
            const std::string where = "level " + std::to_string(c.level) + ", maxSkip " +
                                      std::to_string(c.maxSkip) + ", capacity " +
                                      std::to_string(capacity);
            const std::string out =
                capturedOutput([&] { decoder::skipToFrameEdge(rings.stream, c.level, c.maxSkip); });
            model.skipToFrameEdge(c.level, c.maxSkip);
            EXPECT_EQ(out, warningLines(model.warnings)) << where;
            EXPECT_EQ(testsupport::compareDecoder(rings, model, true), "") << where;
        }
    }
}

// The model is only worth trusting if it decodes what the simulated ADC sends: two whole
// frames give every channel its first sample.
TEST(DecoderModel, DecodesTheSimulatedAdcStream) {
    DecoderModel model;
    model.stream.resize(1000);
    for (auto& ring : model.channels) {
        ring.resize(10);
    }
    for (std::uint64_t i = 0; i < 3 * sim::Adc::bytesPerFrame; ++i) {
        model.stream.push(sim::Adc::streamByte(i));
    }
    while (model.decode()) {
    }
    EXPECT_EQ(model.warnings, 0u);
    for (unsigned c = 0; c < 8; ++c) {
        ASSERT_GE(model.channels[c].count(), 2u) << "channel " << c;
        for (std::uint32_t n = 0; n < 2; ++n) {
            EXPECT_EQ(static_cast<std::uint32_t>(model.channels[c].items()[n]),
                      sim::Adc::sample(c, n))
                << "channel " << c << " sample " << n;
        }
    }
}

} // namespace
