/*
 * Checks a register write to the ADC at two levels: the exact bit-mode masks and pauses sent over
 * USB, and the 24-bit word the simulated converter clocks in from them. The fixture brings up only
 * the USB side and then marks its place in the bench's call log and the virtual clock's sleep
 * list, which both keep growing. The tests read from those marks on, so initialization traffic
 * stays out of their counts.
 */
#include "board/adcBoard.h"
#include "support/simBench.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::capturedOutput;
using testsupport::hexBytes;

class WriteRegisterTest : public testsupport::SimBenchTest {
protected:
    void SetUp() override {
        SimBenchTest::SetUp();
        capturedOutput([&] { board->usb.initialize(); });
        // The expected masks depend on this start: clock (0x04) high, data (0x02) and chip select
        // (0x08) low. A mismatch is fatal, so the test body does not run.
        ASSERT_EQ(board->usb.cbusState, 0xF4);
        firstCall = sim::bench().log().size();
        firstSleep = sim::virtualClock().sleeps().size();
    }
    void TearDown() override {
        // The board goes first, while the bench is still set up, and whatever its destructor
        // prints is swallowed.
        capturedOutput([&] { board.reset(); });
        SimBenchTest::TearDown();
    }

    // The bit-mode masks sent since SetUp, one group per half period: a group ends where the
    // clock moves on, that is at each pause.
    std::vector<std::vector<std::uint8_t>> halfPeriods() const {
        std::vector<std::vector<std::uint8_t>> groups(1);
        const auto& log = sim::bench().log();
        // Needs at least one logged call since SetUp; with none, this index is past the end of the
        // log.
        std::uint64_t groupTime = log[firstCall].timeMs;
        for (std::size_t i = firstCall; i < log.size(); ++i) {
            if (log[i].timeMs != groupTime) {
                groups.emplace_back();
                groupTime = log[i].timeMs;
            }
            groups.back().push_back(static_cast<std::uint8_t>(log[i].arg1));
        }
        return groups;
    }

    std::unique_ptr<AdcBoard> board = std::make_unique<AdcBoard>();
    std::size_t firstCall = 0;
    std::size_t firstSleep = 0;
};

std::vector<std::vector<std::uint8_t>> groupsOf(const std::vector<std::string>& texts) {
    std::vector<std::vector<std::uint8_t>> groups;
    for (const auto& text : texts) {
        groups.push_back(hexBytes(text));
    }
    return groups;
}

TEST_F(WriteRegisterTest, Register1DefaultGoesOutAsFiftyHalfPeriods) {
    // The value comes first and the register address second.
    const std::string out = capturedOutput([&] { board->writeRegister(0x90, 1); });
    EXPECT_EQ(out, "");

    // In the chip address the clock falls in one call and the data bit follows in another, so
    // 0x9E's first 1 is F0, F2, then F6 as the clock rises. Later bytes change both in one call.
    // That gives 25 + 16 + 16 + 2 = 59 masks in 50 groups.
    const auto expected = groupsOf({// chip address 0x9E
                                    "F4 F0 F2", "F6", "F2 F0", "F4", "F0 F0", "F4", "F0 F2", "F6",
                                    "F2 F2", "F6", "F2 F2", "F6", "F2 F2", "F6", "F2 F0", "F4",
                                    // register address 0x01
                                    "F0", "F4", "F0", "F4", "F0", "F4", "F0", "F4", "F0", "F4",
                                    "F0", "F4", "F0", "F4", "F2", "F6",
                                    // value 0x90, then chip select rises with the last falling edge
                                    "F2", "F6", "F0", "F4", "F0", "F4", "F2", "F6", "F0", "F4",
                                    "F0", "F4", "F0", "F4", "F0", "F4", "F8", "FC"});
    EXPECT_EQ(halfPeriods(), expected);
    EXPECT_EQ(bitModeMasks(firstCall).size(), 59u);
    for (std::size_t i = firstCall; i < sim::bench().log().size(); ++i) {
        EXPECT_EQ(sim::bench().log()[i].arg2, FT_BITMODE_CBUS_BITBANG);
    }

    const auto& sleeps = sim::virtualClock().sleeps();
    ASSERT_EQ(sleeps.size() - firstSleep, 50u);
    for (std::size_t i = firstSleep; i < sleeps.size(); ++i) {
        EXPECT_EQ(sleeps[i].ms, 25u);
    }
    // Clock high, chip select high, data at bit 0 of the value.
    EXPECT_EQ(board->usb.cbusState, 0xFC);
}

TEST_F(WriteRegisterTest, TheAdcClocksInChipAddressRegisterAndValue) {
    capturedOutput([&] { board->writeRegister(0x90, 1); });
    const sim::Adc& adc = sim::bench().adc();
    ASSERT_EQ(adc.transfers().size(), 1u);
    // 10011110 00000001 10010000
    EXPECT_EQ(adc.transfers()[0], 0x9E0190u);
    EXPECT_EQ(adc.reg(1), 0x90);

    // The next write starts from 0xFC and takes chip select low in its first call.
    capturedOutput([&] { board->writeRegister(0xB0, 1); });
    // The first write used indexes 0 to 58, so 59 is the second write's first call.
    EXPECT_EQ(bitModeMasks(firstCall)[59], 0xF4);
    ASSERT_EQ(adc.transfers().size(), 2u);
    EXPECT_EQ(adc.transfers()[1], 0x9E01B0u);
    EXPECT_EQ(adc.reg(1), 0xB0);
}

TEST_F(WriteRegisterTest, DataLineHoldsForAllZeroValueAndAllOnesAddress) {
    capturedOutput([&] { board->writeRegister(0x00, 0xFF); });
    // The 25 masks of the chip address fill indexes 0 to 24, so the register address starts at 25.
    const auto masks = bitModeMasks(firstCall);
    // Phase B (masks 25..40): data high throughout; phase C (41..56) data low throughout.
    for (std::size_t i = 25; i < 41; ++i) {
        EXPECT_EQ(masks[i] & 0x02, 0x02) << "call " << i;
    }
    for (std::size_t i = 41; i < 57; ++i) {
        EXPECT_EQ(masks[i] & 0x02, 0x00) << "call " << i;
    }
    EXPECT_EQ(sim::bench().adc().transfers().back(), 0x9EFF00u);
}

TEST_F(WriteRegisterTest, ApplyRegister4SendsTheNewRegister4Value) {
    capturedOutput([&] { board->adc.initialize(); });
    capturedOutput([&] { board->applyRegister4(false); });
    EXPECT_EQ(sim::bench().adc().transfers().back(), 0x9E04FFu);
    EXPECT_EQ(sim::bench().adc().reg(4), 0xFF);
    capturedOutput([&] { board->applyRegister4(true); });
    EXPECT_EQ(sim::bench().adc().transfers().back(), 0x9E0400u);
}

TEST_F(WriteRegisterTest, FailedCallsAreReportedAndTheTransferGoesOn) {
    // Counted from here, the third call fails with status 4; it is the F2 in "F4 F0 F2".
    sim::bench().addFault({sim::Call::SetBitMode, 3, 4}); // the data bit of the first half period
    const std::string out = capturedOutput([&] { board->writeRegister(0x90, 1); });
    EXPECT_EQ(out, "GpioPin write had an error. ftStatus is: 4\n");
    EXPECT_EQ(bitModeMasks(firstCall).size(), 59u);
    EXPECT_EQ(board->usb.ftStatus, FT_OK) << "later successful calls put 0 back";
}

} // namespace
