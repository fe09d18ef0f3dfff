#include "platform/sim/adc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sim {
namespace {

// Clocks `bits` bits of `word` (most significant first) into the control port, then raises
// chip select. Returns what the chip-select edge reported.
bool transfer(Adc& adc, std::uint32_t word, int bits) {
    adc.setLines(false, true, false);
    for (int i = bits - 1; i >= 0; --i) {
        const bool bit = (word >> i) & 1;
        adc.setLines(false, false, bit);
        adc.setLines(false, true, bit);
    }
    return adc.setLines(true, true, false);
}

TEST(Adc, PowersUpIdleWithRegister1Set) {
    Adc adc;
    transfer(adc, 0x9E0342, 24);
    adc.powerOn();
    EXPECT_EQ(adc.reg(1), Adc::powerOnRegister1);
    EXPECT_EQ(adc.reg(3), 0);
    EXPECT_TRUE(adc.transfers().empty());
    EXPECT_EQ(adc.byteRateHz(), 3'125'000u);
}

TEST(Adc, OnlyA24BitTransferToItsAddressWritesARegister) {
    struct Case {
        std::uint32_t word;
        int bits;
        bool recorded;
        bool writes;
    };
    const Case cases[] = {
        {0x9E0342, 24, true, true},  // register 3 := 0x42
        {0x9E1342, 24, true, true},  // register address uses the low nibble only
        {0x9D0342, 24, true, false}, // another chip's address
        {0x9E0342 >> 1, 23, false, false},
        {0x9E0342 << 1, 25, false, false},
        {0, 0, false, false}, // chip select pulsed without a clock
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word << " / " << std::dec << c.bits);
        Adc adc;
        EXPECT_EQ(transfer(adc, c.word, c.bits), c.writes);
        EXPECT_EQ(adc.reg(3), c.writes ? 0x42 : 0x00);
        EXPECT_EQ(adc.transfers().size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(adc.transfers()[0], c.word);
        }
        EXPECT_EQ(adc.bitsInProgress(), 0u);
    }
}

TEST(Adc, ClockEdgesCountOnlyWhileChipSelectStaysLow) {
    Adc adc;
    // Clocking with chip select high does nothing.
    for (int i = 0; i < 5; ++i) {
        adc.setLines(true, false, true);
        adc.setLines(true, true, true);
    }
    EXPECT_EQ(adc.bitsInProgress(), 0u);
    // A clock rising together with chip select falling is not a bit.
    adc.setLines(true, false, true);
    adc.setLines(false, true, true);
    EXPECT_EQ(adc.bitsInProgress(), 0u);
    adc.setLines(false, false, true);
    adc.setLines(false, true, true);
    EXPECT_EQ(adc.bitsInProgress(), 1u);
    // Data changing while the clock stays high is not a bit either.
    adc.setLines(false, true, false);
    EXPECT_EQ(adc.bitsInProgress(), 1u);
    // A new chip-select fall starts over.
    adc.setLines(true, true, false);
    EXPECT_TRUE(transfer(adc, 0x9E0107, 24));
    EXPECT_EQ(adc.reg(1), 0x07);
}

TEST(Adc, ByteRateFollowsRegister1) {
    struct Case {
        std::uint8_t reg1;
        std::uint32_t bytesPerSecond;
    };
    const Case cases[] = {
        {0x00, 6'250'000},  // single speed, undivided
        {0x01, 12'500'000}, // double speed
        {0x02, 25'000'000}, // quadruple speed
        {0x03, 25'000'000}, // reserved speed runs as quadruple
        {0x90, 3'125'000},  // power-on: single, /2 (bit 7 has no bearing on the rate)
        {0xB0, 1'562'500},  // single, /4
        {0x20, 6'250'000},  // reserved divider runs undivided
        {0x40, 4'166'666},  // /1.5
        {0x50, 2'083'333},  // /2 with bit 6: /3
        {0x71, 2'083'333},  // double speed, /6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "register 1 = 0x" << std::hex << int{c.reg1});
        Adc adc;
        ASSERT_TRUE(transfer(adc, 0x9E0100u | c.reg1, 24));
        EXPECT_EQ(adc.byteRateHz(), c.bytesPerSecond);
        EXPECT_EQ(adc.sampleRateHz(), c.bytesPerSecond / 64);
    }
}

TEST(Adc, StreamCarriesEachChannelMsbFirstOnItsLine) {
    // Rebuild the samples from the stream as a receiver would: frame bit high for the even
    // half-frame, data line L in bit L+1, 24 bits then 8 idle clocks.
    for (std::uint64_t frame : {0ull, 1ull, 2ull, 1000ull, 123456789ull}) {
        std::uint32_t samples[8] = {};
        for (unsigned b = 0; b < 64; ++b) {
            const std::uint8_t byte = Adc::streamByte(frame * 64 + b);
            const unsigned half = b / 32;
            const unsigned slot = b % 32;
            ASSERT_EQ(byte & 1, half == 0 ? 1 : 0) << "byte " << b;
            ASSERT_EQ(byte >> 5, (frame + slot) & 7) << "byte " << b;
            for (unsigned line = 0; line < 4; ++line) {
                const unsigned bit = (byte >> (line + 1)) & 1;
                if (slot < 24) {
                    samples[2 * line + half] = (samples[2 * line + half] << 1) | bit;
                } else {
                    ASSERT_EQ(bit, 0u) << "idle clock " << slot;
                }
            }
        }
        for (unsigned ch = 0; ch < 8; ++ch) {
            EXPECT_EQ(samples[ch], Adc::sample(ch, frame)) << "frame " << frame << " ch " << ch;
        }
    }
}

TEST(Adc, BlocksOfTheStreamMatchItsBytesWhereverTheyStartAndEnd) {
    struct Case {
        std::uint64_t first;
        std::size_t count;
    };
    const Case cases[] = {
        {0, 0},  {0, 1},   {0, 64},     {0, 640},    {5, 3},
        {63, 2}, {31, 34}, {100, 1000}, {64000, 64}, {(1ull << 40) + 7, 200},
    };
    const Adc adc;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " + " << c.count);
        // One byte past the block shows that nothing is written beyond it.
        std::vector<std::uint8_t> block(c.count + 1, 0xA5);
        adc.writeStream(c.first, c.count, block.data());
        for (std::size_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(block[i], Adc::streamByte(c.first + i)) << "byte " << i;
        }
        EXPECT_EQ(block[c.count], 0xA5);
    }
}

TEST(Adc, TestSignalDiffersPerChannelAndGoesNegative) {
    for (unsigned ch = 0; ch < 8; ++ch) {
        bool negative = false;
        for (std::uint64_t n = 0; n < 64; ++n) {
            ASSERT_LE(Adc::sample(ch, n), 0xFFFFFFu);
            negative = negative || (Adc::sample(ch, n) & 0x800000);
        }
        EXPECT_TRUE(negative) << "channel " << ch;
        for (unsigned other = ch + 1; other < 8; ++other) {
            EXPECT_NE(Adc::sample(ch, 5), Adc::sample(other, 5));
        }
    }
}

} // namespace
} // namespace sim
