// The decoder against its reference model on seeded random streams: half-frames of random
// length (short, exactly 32, long), stray frame-bit flips, random bits 5..7, ring sizes that
// make the byte ring overflow and channel rings wrap, and every channel count from 0 to 8.
// Each decode call is checked against the model: its answer, the bytes it consumed, every
// channel's samples, and (over the whole stream) the warnings it printed.
#include "support/decoderModel.h"
#include "support/simBench.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::capturedOutput;
using testsupport::DecoderModel;

struct StreamShape {
    const char* name;
    unsigned shortPercent; // half-frames of 1..31 bytes
    unsigned longPercent;  // half-frames of 33..70 bytes; the rest are exactly 32
    unsigned flipPerMille; // bytes whose frame bit is flipped
};

class DecoderProperty : public ::testing::TestWithParam<StreamShape> {
protected:
    void TearDown() override {
        sim::bench().reset(sim::Bench::Scenario::Configured);
        capturedOutput([&] { device.reset(); }); // its destructor closes the module
    }

    static std::vector<std::uint8_t> randomStream(std::mt19937& rng, const StreamShape& shape,
                                                  unsigned halfFrames) {
        auto upTo = [&rng](unsigned n) {
            return std::uniform_int_distribution<unsigned>(0, n)(rng);
        };
        std::vector<std::uint8_t> bytes;
        unsigned level = upTo(1);
        for (unsigned h = 0; h < halfFrames; ++h, level ^= 1u) {
            const unsigned kind = upTo(99);
            const unsigned length = kind < shape.shortPercent                       ? 1 + upTo(30)
                                    : kind < shape.shortPercent + shape.longPercent ? 33 + upTo(37)
                                                                                    : 32;
            for (unsigned i = 0; i < length; ++i) {
                // Data lines and the other bus lines random, the frame bit as the half-frame
                // says unless this byte is one of the rare flips.
                unsigned b = upTo(255) & ~1u;
                b |= upTo(999) < shape.flipPerMille ? level ^ 1u : level;
                bytes.push_back(static_cast<std::uint8_t>(b));
            }
        }
        return bytes;
    }

    std::unique_ptr<UsbDevice> device = std::make_unique<UsbDevice>();
};

TEST_P(DecoderProperty, EveryDecodeMatchesTheModel) {
    const StreamShape& shape = GetParam();
    for (unsigned channelCount = 0; channelCount <= 8; ++channelCount) {
        for (unsigned seed = 0; seed < 12; ++seed) {
            std::mt19937 rng(channelCount * 1000 + seed);
            auto upTo = [&rng](unsigned n) {
                return std::uniform_int_distribution<unsigned>(0, n)(rng);
            };
            DecoderModel model;
            device->setChannelCount(static_cast<std::uint8_t>(channelCount));
            model.setChannelCount(channelCount);
            // Byte rings from barely above the decoder's 50-byte minimum (so chunks overflow
            // it) to the tool's capture size.
            const std::uint32_t dataCapacity =
                seed % 4 == 0 ? 326400u : 50 + upTo(seed % 4 == 1 ? 30 : 500);
            device->dataBuffer.resize(dataCapacity);
            model.stream.resize(dataCapacity);
            for (unsigned c = 0; c < 8; ++c) {
                // Mostly small rings that wrap many times; one in ten without storage.
                const std::uint32_t capacity = upTo(9) == 0 ? 0 : 1 + upTo(upTo(1) ? 5 : 300);
                device->channelBuffers[c].resize(capacity);
                model.channels[c].resize(capacity);
            }

            const std::vector<std::uint8_t> stream = randomStream(rng, shape, 120);
            std::size_t next = 0;
            unsigned calls = 0;
            // Failures are kept until the captured output is back: a message printed while
            // standard output is captured would be lost with it.
            std::string failure;
            const std::string out = capturedOutput([&] {
                while (next < stream.size() && failure.empty()) {
                    const std::size_t n =
                        std::min<std::size_t>(1 + upTo(150), stream.size() - next);
                    const std::vector<std::uint8_t> chunk(stream.begin() + next,
                                                          stream.begin() + next + n);
                    next += n;
                    device->dataBuffer.pushMany(chunk.data(), static_cast<std::uint32_t>(n));
                    model.store(chunk);
                    failure = testsupport::compareDecoder(*device, model, true);
                    for (bool more = failure.empty(); more;) {
                        more = device->decodeSamples();
                        ++calls;
                        if (more != model.decode()) {
                            failure = "decodeSamples answered " + std::to_string(more);
                        } else {
                            failure = testsupport::compareDecoder(*device, model, false);
                        }
                        more = more && failure.empty();
                    }
                }
            });
            const std::string trace = "channel count " + std::to_string(channelCount) + ", seed " +
                                      std::to_string(seed) + ", decode call " +
                                      std::to_string(calls);
            ASSERT_EQ(failure, "") << trace;
            ASSERT_EQ(testsupport::compareDecoder(*device, model, true), "") << trace;
            std::string warnings;
            for (std::uint64_t w = 0; w < model.warnings; ++w) {
                warnings += testsupport::overlongWarning;
            }
            ASSERT_EQ(out, warnings) << trace;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DecoderProperty,
                         ::testing::Values(StreamShape{"WellFormed", 0, 0, 0},
                                           StreamShape{"MixedLengths", 25, 25, 0},
                                           StreamShape{"MixedLengthsAndFlips", 25, 25, 20},
                                           StreamShape{"MostlyLong", 5, 80, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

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
