// The decoder reads the stream eight bytes at a time, in place in the ring's storage. Here it
// is held to the plain form it replaced, one peek and one drop per byte and one bit OR per
// channel and byte: on random streams, both must return the same, print the same warnings,
// consume the same bytes and leave every slot of every ring the same.
#include "support/simBench.h"
#include "usb/usbDevice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::capturedOutput;

// The plain form, as the tool had it.
void plainSkipToFrameEdge(UsbDevice& usb, std::int32_t frameLevel, std::uint32_t maxSkip) {
    std::uint32_t skipped = 0;
    std::uint8_t byte = 0;
    while (usb.dataBuffer.peek(&byte, 1) && static_cast<std::int32_t>(byte & 1u) == frameLevel) {
        usb.dataBuffer.drop(1);
        ++skipped;
        if (skipped > maxSkip) {
            std::printf("Warning: Over 32 clock cycles seen for one sample!\n");
        }
    }
}

bool plainDecodeSamples(UsbDevice& usb) {
    if (usb.dataBuffer.count() < 50) {
        return false;
    }
    std::uint8_t byte = 0;
    usb.dataBuffer.peek(&byte, 1);
    const unsigned phase = byte & 1u;
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned c = 2 * k + 1 - phase;
        if (c < usb.channelCount && usb.channelBuffers[c].getCapacity() == 0) {
            return false;
        }
    }
    std::uint32_t positions[4] = {};
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned c = 2 * k + 1 - phase;
        if (c < usb.channelCount) {
            positions[k] = usb.channelBuffers[c].push(0);
        }
    }
    for (std::uint32_t i = 0; i < 24; ++i) {
        usb.dataBuffer.peek(&byte, 1);
        if ((byte & 1u) != phase) {
            return true;
        }
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned c = 2 * k + 1 - phase;
            if (c < usb.channelCount) {
                const auto bit = static_cast<std::int32_t>((byte >> (k + 1)) & 1u);
                usb.channelBuffers[c].item(positions[k]) |= bit << (23 - i);
            }
        }
        usb.dataBuffer.drop(1);
    }
    plainSkipToFrameEdge(usb, static_cast<std::int32_t>(phase), 8);
    return true;
}

// Everything a caller can see of the rings: counts, and every slot from position 0 to one
// past the capacity (positions past the count included).
struct Snapshot {
    std::vector<std::uint32_t> counts;
    std::vector<std::int64_t> slots;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(UsbDevice& usb) {
    Snapshot s;
    auto add = [&s](auto& ring) {
        s.counts.push_back(ring.count());
        for (std::uint32_t i = 0; i <= ring.getCapacity(); ++i) {
            s.slots.push_back(ring.item(i));
        }
    };
    add(usb.dataBuffer);
    for (auto& ring : usb.channelBuffers) {
        add(ring);
    }
    return s;
}

// Two devices that start alike: one decodes with the tool, the other with the plain form.
class DecoderEquivalence : public ::testing::Test {
protected:
    void TearDown() override {
        sim::bench().reset(sim::Bench::Scenario::Configured);
        capturedOutput([&] {
            tool.reset();
            plain.reset();
        });
    }

    // Byte ring of `capacity` whose oldest slot is `head`; channel rings of the given sizes.
    void prepare(std::uint32_t capacity, std::uint32_t head, std::uint8_t channels,
                 const std::vector<std::uint32_t>& channelCapacities) {
        for (UsbDevice* usb : {tool.get(), plain.get()}) {
            usb->setChannelCount(channels);
            usb->dataBuffer.resize(capacity);
            const std::vector<std::uint8_t> filler(head, 0xA5);
            usb->dataBuffer.pushMany(filler.data(), head);
            usb->dataBuffer.drop(usb->dataBuffer.count());
            for (unsigned c = 0; c < UsbDevice::maxChannels; ++c) {
                usb->channelBuffers[c].resize(channelCapacities[c]);
            }
        }
    }

    void store(const std::vector<std::uint8_t>& bytes) {
        for (UsbDevice* usb : {tool.get(), plain.get()}) {
            usb->dataBuffer.pushMany(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        }
    }

    // One call on both; false once the decoder stops.
    bool decodeBoth(const std::string& where) {
        bool toolResult = false;
        bool plainResult = false;
        const std::string toolOut = capturedOutput([&] { toolResult = tool->decodeSamples(); });
        const std::string plainOut =
            capturedOutput([&] { plainResult = plainDecodeSamples(*plain); });
        EXPECT_EQ(toolResult, plainResult) << where;
        EXPECT_EQ(toolOut, plainOut) << where;
        EXPECT_TRUE(snapshot(*tool) == snapshot(*plain)) << where;
        return toolResult && toolResult == plainResult && !HasFailure();
    }

    std::unique_ptr<UsbDevice> tool = std::make_unique<UsbDevice>();
    std::unique_ptr<UsbDevice> plain = std::make_unique<UsbDevice>();
};

// Half-frames of random length (early edges, the usual 32, overlong ones that warn), random
// data lines and random bits 5..7.
std::vector<std::uint8_t> randomStream(std::mt19937& rng, std::uint32_t minBytes) {
    std::vector<std::uint8_t> bytes;
    std::uniform_int_distribution<unsigned> anyByte(0, 255);
    std::uniform_int_distribution<unsigned> kind(0, 9);
    unsigned level = anyByte(rng) & 1u;
    while (bytes.size() < minBytes) {
        unsigned length = 32;
        switch (kind(rng)) {
        case 0:
            length = 1 + anyByte(rng) % 24; // edge inside the sample
            break;
        case 1:
            length = 24 + anyByte(rng) % 8; // edge among the idle clocks
            break;
        case 2:
            length = 33 + anyByte(rng) % 40; // overlong: warnings
            break;
        case 3:
            length = 100 + anyByte(rng) % 400; // far longer than one look at the stream
            break;
        default:
            break;
        }
        for (unsigned i = 0; i < length; ++i) {
            bytes.push_back(static_cast<std::uint8_t>((anyByte(rng) & ~1u) | level));
        }
        level ^= 1u;
    }
    return bytes;
}

TEST_F(DecoderEquivalence, RandomStreamsFedInRandomChunks) {
    std::mt19937 rng(20240517);
    std::uniform_int_distribution<std::uint32_t> percent(0, 99);
    for (int run = 0; run < 400; ++run) {
        // Byte rings from none to larger than a stream, most of them small enough to wrap.
        static const std::uint32_t capacities[] = {0, 49, 50, 51, 64, 97, 130, 256, 1000, 4096};
        const std::uint32_t capacity = capacities[percent(rng) % std::size(capacities)];
        const std::uint32_t head = capacity == 0 ? 0 : percent(rng) * capacity / 100;
        const auto channels = static_cast<std::uint8_t>(percent(rng) % 10); // 8 and 9 clamp
        std::vector<std::uint32_t> channelCapacities(UsbDevice::maxChannels);
        for (auto& c : channelCapacities) {
            const std::uint32_t p = percent(rng);
            c = p < 5 ? 0 : p < 40 ? 1 + p % 7 : 50; // some full rings that wrap
        }
        prepare(capacity, head, channels, channelCapacities);
        const std::vector<std::uint8_t> stream = randomStream(rng, 200 + percent(rng) * 30);
        const std::string where = "run " + std::to_string(run);

        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + percent(rng) * 3);
            store(std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                            stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
            // Sometimes stop draining early, so that bytes pile up and wrap.
            const std::uint32_t calls = percent(rng) < 20 ? percent(rng) % 3 : 1000000;
            for (std::uint32_t i = 0; i < calls && decodeBoth(where); ++i) {
            }
            ASSERT_FALSE(HasFailure()) << where;
        }
    }
}

TEST_F(DecoderEquivalence, SimulatedAdcStreamAcrossTheWrapForEveryChannelCount) {
    std::vector<std::uint8_t> stream;
    for (std::uint64_t i = 0; i < 40 * sim::Adc::bytesPerFrame; ++i) {
        stream.push_back(sim::Adc::streamByte(i));
    }
    for (std::uint8_t channels = 0; channels <= 8; ++channels) {
        prepare(333, 300, channels, std::vector<std::uint32_t>(8, 16));
        const std::string where = std::to_string(channels) + " channels";
        for (std::size_t at = 0; at < stream.size(); at += 100) {
            store(std::vector<std::uint8_t>(
                stream.begin() + static_cast<std::ptrdiff_t>(at),
                stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, stream.size()))));
            while (decodeBoth(where)) {
            }
            ASSERT_FALSE(HasFailure()) << where;
        }
        EXPECT_EQ(tool->dataBuffer.count(), 32u) << where;
    }
}

TEST_F(DecoderEquivalence, SkipToFrameEdgeForAnyLevelAndLimit) {
    std::mt19937 rng(7);
    struct Case {
        std::int32_t level;
        std::uint32_t maxSkip;
    };
    const Case cases[] = {{0, 8}, {1, 8}, {1, 0}, {0, 300}, {1, 0xFFFFFFFF}, {-1, 0}, {2, 0}};
    for (const Case& c : cases) {
        for (std::uint32_t capacity : {0u, 40u, 300u, 1500u}) {
            prepare(capacity, capacity / 3, 8, std::vector<std::uint32_t>(8, 4));
            store(randomStream(rng, capacity));
            const std::string where = "level " + std::to_string(c.level) + ", maxSkip " +
                                      std::to_string(c.maxSkip) + ", capacity " +
                                      std::to_string(capacity);
            const std::string toolOut =
                capturedOutput([&] { tool->skipToFrameEdge(c.level, c.maxSkip); });
            const std::string plainOut =
                capturedOutput([&] { plainSkipToFrameEdge(*plain, c.level, c.maxSkip); });
            EXPECT_EQ(toolOut, plainOut) << where;
            EXPECT_TRUE(snapshot(*tool) == snapshot(*plain)) << where;
        }
    }
}

} // namespace
