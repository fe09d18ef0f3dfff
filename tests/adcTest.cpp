/*
 * Checks the bit-reversal helper, then the ADC device through the register values it leaves and
 * the text it prints. The devices share one register image, adcRegisters, so a test starts from
 * known values only after initialize() has run. Sample-rate cases compare register 1 and the
 * printed text together, since a refused rate shows itself by the listing.
 */
#include "adc/adcDevice.h"
#include "adc/adcRegisterMap.h"
#include "adc/reverseBits.h"
#include "support/simBench.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using testsupport::capturedOutput;

// For example 0x9E is 1001 1110, which read backwards is 0111 1001, or 0x79.
TEST(ReverseBits, ReversesEveryBitOfTheByte) {
    const struct {
        std::uint8_t in, out;
    } cases[] = {{0x9E, 0x79}, {0x01, 0x80}, {0x90, 0x09}, {0xB0, 0x0D},
                 {0x00, 0x00}, {0xFF, 0xFF}, {0x12, 0x48}, {0x80, 0x01}};
    for (const auto& c : cases) {
        EXPECT_EQ(reverseBits(c.in), c.out) << std::hex << int{c.in};
    }
    // Reversing twice must give back the input; over all 256 bytes this also proves that no two
    // inputs share a result.
    for (unsigned b = 0; b < 256; ++b) {
        ASSERT_EQ(reverseBits(reverseBits(static_cast<std::uint8_t>(b))), b);
    }
}

class AdcDeviceTest : public ::testing::Test {
protected:
    // Needed before each test: a fresh AdcDevice still sees what an earlier test left in the
    // shared image.
    void SetUp() override {
        capturedOutput([&] { adc.initialize(); });
    }
    AdcDevice adc;
};

TEST_F(AdcDeviceTest, InitializeLoadsTheDefaultsAndSaysSo) {
    adcRegisters.reg1.value = 0x4F; // every bit of register 1 is written, whatever it held
    adcRegisters.reg4Value = 0x33;
    const std::string out = capturedOutput([&] { adc.initialize(); });
    EXPECT_EQ(out, "Initialized ADC device\n");
    EXPECT_EQ(adc.getRegister1Value(), 0x90);
    EXPECT_EQ(adc.getRegister1Address(), 1);
    EXPECT_EQ(adc.getChipAddress(), 0x9E);
    EXPECT_EQ(adc.crystalFrequency, 25'000'000u);
    const AdcRegisterMap& m = adcRegisters;
    EXPECT_EQ((std::vector<int>{m.reg2Address, m.reg2Value, m.reg3Address, m.reg3Value,
                                m.reg4Address, m.reg4Value, m.reg6Address, m.reg6.value,
                                m.reg8Address, m.reg8Value, m.reg10Address, m.reg10.value}),
              (std::vector<int>{2, 0xFF, 3, 0xFF, 4, 0, 6, 0, 8, 0, 10, 0}));
}

// Register 1 starts at 0x90 (1001 0000): clearing bit 4 leaves 0x80, then setting bit 0 gives
// 0x81.
TEST_F(AdcDeviceTest, SetBitClearsAndSetsOnlyItsBit) {
    adcRegisters.reg1.setBit(4, 0);
    EXPECT_EQ(adc.getRegister1Value(), 0x80);
    adcRegisters.reg1.setBit(0, 1);
    EXPECT_EQ(adc.getRegister1Value(), 0x81);
    adcRegisters.reg1.setBit(8, 1); // no ninth bit: nothing changes
    EXPECT_EQ(adc.getRegister1Value(), 0x81);
}

// Each value is written through one device and read through the other; true stores 0x00 and false
// 0xFF.
TEST_F(AdcDeviceTest, Register4AndSharedImage) {
    AdcDevice other;
    adc.setRegister4(false);
    EXPECT_EQ(other.getRegister4Value(), 0xFF);
    adc.setRegister4(true);
    EXPECT_EQ(other.getRegister4Value(), 0x00);
    adc.setRegister4(false);
    capturedOutput([&] { other.initialize(); });
    EXPECT_EQ(adc.getRegister4Value(), 0x00);
    EXPECT_EQ(adc.getRegister4Address(), 4);
}

// Compared character for character, spacing included. The rates are whole-number quotients of the
// 25 MHz crystal with the fraction cut off: 25,000,000 / 1024 = 24414.06 gives 24414.
const char* const validRateListing =
    "Unknown sampling rate. Valid rates with current crystal are:\n"
    "quadruple-speed mode: 195312 Hz\n"
    "quadruple-speed mode: 130208 Hz\n"
    "double-speed mode:    97656 Hz\n"
    "double-speed mode:    65104 Hz\n"
    "single-speed mode:    48828 Hz\n"
    "single-speed mode:    32552 Hz\n"
    "single-speed mode:    24414 Hz\n";

struct RateCase {
    std::uint32_t rate;
    std::uint8_t register1; // starting from 0x90
    bool listed;            // no divider matched: the valid rates are listed
};

class SampleRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(SampleRate, WritesModeAndDividerOrListsTheValidRates) {
    const RateCase& c = GetParam();
    AdcDevice adc;
    capturedOutput([&] { adc.initialize(); });
    const std::string out = capturedOutput([&] { adc.setSampleRate(c.rate); });
    EXPECT_EQ(adc.getRegister1Value(), c.register1) << "rate " << c.rate;
    EXPECT_EQ(out, c.listed ? validRateListing : "") << "rate " << c.rate;
}

// Pairs of neighbouring rates pin the limits: 24410 to 24419 select 24414 Hz, while 24409 and
// 24420 are refused. A refused rate still changes the two lowest bits: 54000 leaves 0x90 but 54001
// gives 0x91, and 108001 gives 0x92.
INSTANTIATE_TEST_SUITE_P(
    Table, SampleRate,
    ::testing::Values(
        RateCase{24414, 0xB0, false}, RateCase{24410, 0xB0, false}, RateCase{24419, 0xB0, false},
        RateCase{24409, 0x90, true}, RateCase{24420, 0x90, true}, RateCase{108000, 0x91, true},
        RateCase{108001, 0x92, true}, RateCase{54000, 0x90, true}, RateCase{54001, 0x91, true},
        RateCase{97656, 0x91, false}, RateCase{65104, 0xD1, false}, RateCase{48828, 0x90, false},
        RateCase{32552, 0xD0, false}, RateCase{195312, 0x92, false}, RateCase{130208, 0xD2, false},
        RateCase{390625, 0x82, false}, RateCase{260417, 0xC2, false}, RateCase{0, 0x90, true}));

// No initialize() between the calls: going from 0xB0 to 0x91 must clear bit 5 as well as set bit
// 0, and the last call must undo both.
TEST(SampleRateSequence, LaterCallsReplaceEarlierChoices) {
    AdcDevice adc;
    capturedOutput([&] { adc.initialize(); });
    const std::uint32_t rates[] = {24414, 97656, 24414};
    const std::uint8_t expected[] = {0xB0, 0x91, 0xB0};
    for (int i = 0; i < 3; ++i) {
        adc.setSampleRate(rates[i]);
        EXPECT_EQ(adc.getRegister1Value(), expected[i]);
    }
}

} // namespace
