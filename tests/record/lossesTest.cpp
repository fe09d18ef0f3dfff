// How the reader's notices and the frames' breaks become loss events, and the time check.
#include "pipeline/losses.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using pipeline::FrameBreak;
using pipeline::LossCause;
using pipeline::LossEvent;
using pipeline::LossLedger;
using pipeline::ReaderNotice;
using pipeline::TimeCheck;

constexpr std::uint64_t hold = 1000;

TEST(LossLedger, ABreakAndTheReadersNoticeOfTheSameGapAreOneEvent) {
    // The time check saw 510 bytes missing somewhere in [10000, 20000); the frames broke at
    // 12800, sample 200. Whichever arrives first, one event comes out, at the break's index.
    for (const bool noticeFirst : {true, false}) {
        LossLedger ledger(hold);
        std::vector<LossEvent> settled;
        const ReaderNotice notice{LossCause::TimeDeficit, 0, 10000, 20000, 510};
        const FrameBreak fb{200, 12800, 2};
        if (noticeFirst) {
            ledger.addNotice(notice, 5000, 78);
            ledger.advance(13000, 203, settled);
            ledger.addBreak(fb);
        } else {
            ledger.addBreak(fb);
            ledger.addNotice(notice, 13000, 203);
        }
        ledger.advance(13100, 204, settled);
        ledger.advance(40000, 600, settled);
        ASSERT_EQ(settled.size(), 1u) << "notice first: " << noticeFirst;
        EXPECT_EQ(settled[0].sampleIndex, 200u);
        EXPECT_EQ(settled[0].bytesDiscarded, 2u);
        EXPECT_EQ(settled[0].bytesMissing, 510u);
        EXPECT_EQ(settled[0].cause, LossCause::FrameBreak);
    }
}

TEST(LossLedger, AHostOverflowKeepsItsCauseAndExactCount) {
    LossLedger ledger(hold);
    std::vector<LossEvent> settled;
    ledger.addNotice({LossCause::HostOverflow, 0, 65536, 65536, 65536}, 0, 0);
    EXPECT_EQ(ledger.nextStop(0), 65536u); // the writer stops there to know the sample index
    ledger.advance(65536, 1024, settled);
    ledger.addBreak({1024, 65536, 40});
    ledger.advance(70000, 1090, settled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].cause, LossCause::HostOverflow);
    EXPECT_EQ(settled[0].sampleIndex, 1024u);
    EXPECT_EQ(settled[0].bytesMissing, 65536u);
}

TEST(LossLedger, WholeFramesMissingAreAnEventAtTheStartOfTheirRange) {
    LossLedger ledger(hold);
    std::vector<LossEvent> settled;
    ledger.addNotice({LossCause::TimeDeficit, 0, 6400, 12800, 64}, 0, 0);
    ledger.advance(6400, 100, settled);
    ledger.advance(12800 + 128, 202, settled);
    EXPECT_TRUE(settled.empty()) << "a break may still come";
    ledger.advance(12800 + 128 + hold, 220, settled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].cause, LossCause::TimeDeficit);
    EXPECT_EQ(settled[0].sampleIndex, 100u);
    EXPECT_EQ(settled[0].bytesDiscarded, 0u);
    EXPECT_EQ(settled[0].bytesMissing, 64u);
}

// The time check confirms a gap some reads after it: by then the writer is past it, and the
// event goes where the writer was at the start of the gap's range, not where it is now.
TEST(LossLedger, ANoticeThatComesLateIsPlacedWhereTheWriterWas) {
    LossLedger ledger(100000); // the writer's progress is kept for twice the hold
    std::vector<LossEvent> settled;
    ledger.advance(64000, 1000, settled);
    ledger.advance(128000, 2000, settled);
    ledger.advance(192000, 3000, settled);
    ledger.addNotice({LossCause::TimeDeficit, 0, 64000 + 6400, 128000, 64}, 192000, 3000);
    ledger.finish(3000, settled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].sampleIndex, 1100u);
}

TEST(LossLedger, ABreakNobodyElseSawIsSettledAfterTheHoldOrAtTheEnd) {
    LossLedger ledger(hold);
    std::vector<LossEvent> settled;
    ledger.addBreak({15, 960, 63});
    ledger.advance(960 + hold - 1, 30, settled);
    EXPECT_TRUE(settled.empty());
    ledger.advance(960 + hold, 31, settled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].cause, LossCause::FrameBreak);
    EXPECT_FALSE(settled[0].bytesMissing.has_value());

    LossLedger atEnd(hold);
    std::vector<LossEvent> last;
    atEnd.addBreak({15, 960, 63});
    atEnd.finish(20, last);
    EXPECT_EQ(last.size(), 1u);
}

// The time check on an exact clock (the simulated bench on virtual time): nothing until whole
// frames are missing, then each deficit once. In the first second a deficit must pass the
// start-up allowance (clock granularity and the chip's buffer, about 4 KiB at this rate).
TEST(TimeCheck, ReportsEachDeficitOfAFrameOrMoreOnce) {
    constexpr double rate = 1'562'500; // bytes a second at 24414 Hz
    TimeCheck check(rate, 1000);
    std::uint64_t lost = 0;
    std::vector<std::uint64_t> reports;
    for (std::uint64_t ms = 1010; ms <= 6000; ms += 10) {
        if (ms == 1500) {
            lost += 64 * 3; // in the first second: under the start-up allowance
        }
        if (ms == 2500) {
            lost += 1; // one byte: less than a frame, left to the frame structure
        }
        if (ms == 3000) {
            lost += 64; // exactly one frame
        }
        if (ms == 4000) {
            lost += 510;
        }
        const auto produced = static_cast<std::uint64_t>((ms - 1000) * rate / 1000);
        const std::uint64_t queued = 700; // waiting in the driver
        const std::uint64_t received = produced - lost - queued;
        if (const auto deficit = check.check(ms, received, queued, received)) {
            reports.push_back(deficit->bytes);
            // Where it happened: at the read before the first check that saw it.
            EXPECT_EQ(deficit->fromPosition,
                      static_cast<std::uint64_t>((ms - 10 * TimeCheck::confirmations - 1000) *
                                                 rate / 1000) -
                          lost - queued + deficit->bytes);
        }
    }
    // The one byte stays with the frame structure, the frames of the first second under the
    // allowance become the baseline.
    EXPECT_EQ(reports, (std::vector<std::uint64_t>{64, 510}));
}

// On real hardware the deficit wanders by a clock tick's worth of bytes and drifts with the
// crystal: neither is a loss.
TEST(TimeCheck, JitterAndDriftAreNotReported) {
    constexpr double rate = 1'562'500;
    TimeCheck check(rate, 0);
    std::uint64_t reports = 0;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> late(0, 1);
    std::uniform_real_distribution<double> inChip(0, 1024);
    for (std::uint64_t ms = 5; ms <= 600'000; ms += 5) {
        // The host's clock reads up to 1 ms late, the ADC runs 50 ppm slow, and the chip holds
        // up to 1 KiB that no call can see.
        const double produced =
            (static_cast<double>(ms) - late(random)) * rate / 1000 * (1 - 50e-6);
        const auto received = static_cast<std::uint64_t>(produced - inChip(random));
        reports += check.check(ms, received, 0, received).has_value();
    }
    EXPECT_EQ(reports, 0u);
}

} // namespace
