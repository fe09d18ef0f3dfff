// How the reader's notices and the frames' breaks become loss events, and the time check.
#include "pipeline/losses.h"
#include "pipeline/timeCheck.h"
#include "streamModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
        LossLedger ledger(hold, 0);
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
        // The clock measured it over its range: whole frames lost anywhere there would be in
        // that count, so the event speaks for the whole range, the break inside it.
        ASSERT_TRUE(settled[0].measuredOver.has_value());
        EXPECT_LE(settled[0].measuredOver->first, 200u);
        EXPECT_GE(settled[0].measuredOver->last, 200u);
    }
}

// A small break late in a wide step of the clock, and a gap of whole frames earlier in it that
// the frames cannot show: the break is placed exactly, and its event's measured range holds
// the step from its first sample, where the unseen gap may be.
TEST(LossLedger, ABreakInAWideStepSpeaksForTheWholeStep) {
    // The writer's last position and sample count: past the step, or the recording ends inside
    // it (the range then ends at the last sample).
    struct End {
        std::uint64_t position;
        std::uint64_t samples;
        bool finished;
        std::uint64_t last;
    };
    for (const End end : {End{100000, 1560, false, 1000}, End{40000, 620, true, 619}}) {
        LossLedger ledger(hold, 0);
        std::vector<LossEvent> settled;
        ledger.addNotice({LossCause::TimeDeficit, 0, 6400, 64000, 216065}, 0, 0);
        ledger.advance(6400, 100, settled);
        ledger.addBreak({500, 32000, 63});
        ledger.advance(std::min<std::uint64_t>(end.position, 64000),
                       std::min<std::uint64_t>(end.samples, 1000), settled);
        ledger.advance(end.position, end.samples, settled);
        if (end.finished) {
            ledger.finish(end.samples, settled);
        }
        ASSERT_EQ(settled.size(), 1u) << end.finished;
        EXPECT_EQ(settled[0].sampleIndex, 500u);
        EXPECT_EQ(settled[0].lastSampleIndex, 500u);
        ASSERT_TRUE(settled[0].measuredOver.has_value());
        EXPECT_EQ(settled[0].measuredOver->first, 100u);
        EXPECT_EQ(settled[0].measuredOver->last, end.last);
    }
}

TEST(LossLedger, AHostOverflowKeepsItsCauseAndExactCount) {
    LossLedger ledger(hold, 0);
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

// A failed read whose loss the clock measured in two steps: both join the read, and the break
// the read left is the read's, not taken by the step that settles first.
TEST(LossLedger, AFailedReadMeasuredInTwoStepsIsOneEventWithItsBreak) {
    LossLedger ledger(hold, 0);
    std::vector<LossEvent> settled;
    ledger.addNotice({LossCause::ReadError, 4, 65536, 131072, 0}, 0, 0);
    ledger.advance(65536, 1024, settled);
    ledger.addNotice({LossCause::TimeDeficit, 0, 60000, 66000, 6400}, 65536, 1024);
    ledger.addBreak({1025, 65600, 2});
    ledger.advance(70000, 1090, settled);
    ledger.addNotice({LossCause::TimeDeficit, 0, 100000, 120000, 2110}, 125000, 1950);
    ledger.advance(125000, 1950, settled);
    ledger.advance(300000, 4600, settled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].cause, LossCause::ReadError);
    EXPECT_EQ(settled[0].status, 4u);
    EXPECT_EQ(settled[0].sampleIndex, 1025u);
    EXPECT_EQ(settled[0].bytesDiscarded, 2u);
    EXPECT_EQ(settled[0].bytesMissing, 8510u); // whole frames with the 2 bytes thrown away
}

TEST(LossLedger, WholeFramesMissingAreAnEventAtTheStartOfTheirRange) {
    LossLedger ledger(hold, 0);
    std::vector<LossEvent> settled;
    ledger.addNotice({LossCause::TimeDeficit, 0, 6400, 12800, 64}, 0, 0);
    ledger.advance(6400, 100, settled);
    ledger.advance(12800, 200, settled);
    EXPECT_TRUE(settled.empty()) << "a break at the end of its range may still come";
    ledger.advance(12800 + 128, 202, settled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].cause, LossCause::TimeDeficit);
    EXPECT_EQ(settled[0].sampleIndex, 100u);
    EXPECT_EQ(settled[0].bytesDiscarded, 0u);
    EXPECT_EQ(settled[0].bytesMissing, 64u);
}

// The time check confirms a gap some reads after it: by then the writer is past it, and the
// event goes where the writer was at the start of the gap's range, not where it is now.
TEST(LossLedger, ANoticeThatComesLateIsPlacedWhereTheWriterWas) {
    LossLedger ledger(100000, 100000); // the writer's progress is kept for twice the lag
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
    LossLedger ledger(hold, 0);
    std::vector<LossEvent> settled;
    ledger.addBreak({15, 960, 63});
    ledger.advance(960 + hold - 1, 30, settled);
    EXPECT_TRUE(settled.empty());
    ledger.advance(960 + hold, 31, settled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].cause, LossCause::FrameBreak);
    EXPECT_FALSE(settled[0].bytesMissing.has_value());

    LossLedger atEnd(hold, 0);
    std::vector<LossEvent> last;
    atEnd.addBreak({15, 960, 63});
    atEnd.finish(20, last);
    EXPECT_EQ(last.size(), 1u);
}

// The clock saw two breaks as one gap: each is its own event, placed exactly, and what they
// lost is said as theirs together; neither takes it all.
TEST(LossLedger, TwoBreaksInOneStepOfTheClockShareItsSize) {
    LossLedger ledger(hold, 0);
    std::vector<LossEvent> settled;
    ledger.addBreak({100, 6400, 10});
    ledger.addBreak({150, 9600, 20});
    ledger.addNotice({LossCause::TimeDeficit, 0, 6000, 10000, 6410}, 9700, 151);
    ledger.advance(20000, 300, settled);
    ASSERT_EQ(settled.size(), 2u);
    for (const LossEvent& e : settled) {
        EXPECT_FALSE(e.bytesMissing.has_value());
        EXPECT_EQ(e.bytesMissingShared, 101u * 64 - 30); // whole frames with the bytes thrown away
        EXPECT_EQ(e.sharedBy, 2u);
        EXPECT_EQ(e.cause, LossCause::FrameBreak);
    }
    EXPECT_EQ(settled[0].sampleIndex, 100u);
    EXPECT_EQ(settled[1].sampleIndex, 150u);
}

// Two steps of the clock whose ranges meet are one gap to it: one event, both sizes.
TEST(LossLedger, StepsOfTheClockWhoseRangesMeetAreOneEvent) {
    LossLedger ledger(hold, 0);
    std::vector<LossEvent> settled;
    ledger.addNotice({LossCause::TimeDeficit, 0, 6400, 12800, 640}, 0, 0);
    ledger.addNotice({LossCause::TimeDeficit, 0, 12000, 19200, 1280}, 0, 0);
    ledger.advance(40000, 600, settled);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].bytesMissing, 1920u);
    EXPECT_EQ(settled[0].sampleIndex, 600u);
}

// Events come out in the file's order, even when a notice that comes late reaches back before
// a break that was final already; a break after the last sample written is left out, but the
// part of the clock's step around it that lies in the file stays, its size unknown, its range
// ending at the last sample.
TEST(LossLedger, EventsInTheFilesOrderAndNoneAfterTheLastSample) {
    LossLedger ledger(1000, 20000);
    std::vector<LossEvent> settled;
    ledger.addBreak({300, 19200, 7});
    ledger.advance(19200 + 1000, 315, settled);
    ledger.addNotice({LossCause::TimeDeficit, 0, 6400, 12800, 640}, 20200, 315);
    ledger.advance(30000, 468, settled);
    ledger.advance(64000, 1000, settled);
    ledger.addNotice({LossCause::TimeDeficit, 0, 63000, 70000, 640}, 64000, 1000);
    ledger.addBreak({1001, 64100, 3});
    ledger.finish(1001, settled);
    ASSERT_EQ(settled.size(), 3u);
    EXPECT_LT(settled[0].sampleIndex, settled[1].sampleIndex);
    EXPECT_EQ(settled[1].sampleIndex, 300u);
    EXPECT_EQ(settled[2].cause, LossCause::TimeDeficit);
    EXPECT_EQ(settled[2].sampleIndex, 983u); // where the step began: 63000 bytes, 983 frames
    EXPECT_EQ(settled[2].lastSampleIndex, 1000u);
    EXPECT_FALSE(settled[2].bytesMissing.has_value());
}

// ---- The time check, driven by a model of the module and the host (streamModel.h) ----

using streammodel::Gap;
using streammodel::Model;

// The reports as the ledger makes them events: those whose ranges meet are one.
std::vector<TimeCheck::Deficit> runModel(const Model& m, double seconds,
                                         const std::vector<Gap>& gaps) {
    return streammodel::mergeMeeting(streammodel::runModel(m, seconds, gaps).found);
}

// Whether the gap was found once, placed within the range given.
bool foundAndPlaced(const std::vector<TimeCheck::Deficit>& found, const Gap& g) {
    return found.size() == 1 && found[0].fromPosition <= g.offset &&
           g.offset <= found[0].toPosition;
}

constexpr double slowRate = 24414.0625;
constexpr double fastRate = 195312.5;

// An hour with nothing lost, the ADC anywhere within +-200 ppm of the host's clock: nothing
// reported, on an exact clock and on a real one.
TEST(TimeCheck, AnHourWithNothingLostReportsNothingAtAnyCrystalOffset) {
    for (const double frameRate : {slowRate, fastRate}) {
        for (const double ppm : {-200.0, -50.0, 0.0, 20.0, 50.0, 200.0}) {
            for (const bool exact : {true, false}) {
                const auto found = runModel({frameRate, ppm, exact, 3}, 3600, {});
                EXPECT_TRUE(found.empty())
                    << frameRate << " Hz, " << ppm << " ppm, exact " << exact << ": "
                    << found.size() << " reports, first " << found[0].bytes << " bytes";
            }
        }
    }
}

// On an exact clock every whole frame is found, at any crystal offset, placed between the two
// reads around it, and measured to the byte; at the start of the stream too.
TEST(TimeCheck, OnAnExactClockEveryWholeFrameIsFoundAndPlaced) {
    for (const double ppm : {-200.0, 0.0, 200.0}) {
        for (const Gap g : {Gap{1000, 64000}, Gap{3'000'000, 64}, Gap{3'000'000, 6400},
                            Gap{9'000'000, 128}, Gap{30'000'000, 64 * 1000}}) {
            const auto found = runModel({slowRate, ppm, true}, 30, {g});
            EXPECT_TRUE(foundAndPlaced(found, g)) << ppm << " ppm, gap " << g.count << " at "
                                                  << g.offset << ": " << found.size() << " reports";
            if (!found.empty()) {
                EXPECT_NEAR(static_cast<double>(found[0].bytes), static_cast<double>(g.count), 1)
                    << ppm << " ppm";
            }
        }
    }
}

// A gap of 200 frames lasts a millisecond at the top rate (8 ms at the lowest): one whose bytes
// are still being lost when a half-second window begins leaves that window's first read part of
// the way up. Swept over the gap's place across the window's first reads (a read every 65536
// bytes), it is one report of its whole size, at both rates and both ends of the crystals'
// range.
TEST(TimeCheck, AGapAcrossAWindowsEdgeIsMeasuredWhole) {
    for (const double frameRate : {slowRate, fastRate}) {
        const double bytesPerMs = frameRate * 64 / 1000;
        const double readEvery = 65536;
        for (const double ppm : {-200.0, 0.0, 200.0}) {
            const double edge = 2000 * bytesPerMs * (1 + ppm * 1e-6); // produced at 2 s
            for (double after = -bytesPerMs; after <= 1.4 * readEvery; after += readEvery / 80) {
                const Gap g{static_cast<std::uint64_t>(edge + after), 12800};
                const auto found = runModel({frameRate, ppm, true}, 5, {g});
                EXPECT_TRUE(foundAndPlaced(found, g))
                    << frameRate << " Hz, " << ppm << " ppm, gap at " << g.offset << ": "
                    << found.size() << " reports";
                if (!found.empty()) {
                    EXPECT_NEAR(static_cast<double>(found[0].bytes), 12800, 64)
                        << frameRate << " Hz, " << ppm << " ppm, gap at " << g.offset;
                }
            }
        }
    }
}

// A gap in the last reads of a recording: finish() reports what the check has begun to see.
TEST(TimeCheck, AStepSeenInTheLastReadsIsReportedAtTheEnd) {
    const double rate = slowRate * 64;
    TimeCheck check(rate, 0);
    std::uint64_t received = 0;
    for (std::uint64_t ms = 42; ms <= 5000; ms += 42) {
        received = static_cast<std::uint64_t>(static_cast<double>(ms) * rate / 1000);
        EXPECT_FALSE(check.check(ms, received, 0, received));
    }
    // 1000 frames go missing before the last read.
    received = static_cast<std::uint64_t>(5042 * rate / 1000) - 64000;
    EXPECT_FALSE(check.check(5042, received, 0, received));
    const auto d = check.finish();
    ASSERT_EQ(d.size(), 1u) << "a step pending at the end is dropped";
    EXPECT_NEAR(static_cast<double>(d[0].bytes), 64000, 64);
}

// The smallest whole-frame gap that is always found, and the largest that can be missed, on a
// real clock at both ends of the crystals' range: the figures the README gives.
struct Figures {
    double frameRateHz;
    std::uint64_t smallestSure;  // bytes: this and every larger gap tried (up to twice) is found
    std::uint64_t largestMissed; // bytes: no larger gap is missed
    double sizeWithin;           // bytes: how far a found gap's size may be off
    double placedWithinMs;       // how wide the range given for a gap's place may be
};

class TimeCheckFigures : public ::testing::TestWithParam<Figures> {};

TEST_P(TimeCheckFigures, HoldOnARealClockWithinTwoHundredPpm) {
    const Figures& f = GetParam();
    std::uint64_t largestMissed = 0;
    std::uint64_t tried = 0;
    double sizeError = 0;
    double widest = 0;
    for (std::uint64_t count = 64; count <= 2 * f.smallestSure; count += 64) {
        for (const double ppm : {-200.0, 200.0}) {
            for (unsigned trial = 0; trial < 3; ++trial) {
                const unsigned seed = static_cast<unsigned>(count) * 7 + trial;
                std::mt19937 random(seed);
                // Somewhere after the first ten seconds.
                const auto at = static_cast<std::uint64_t>(
                    f.frameRateHz * 64 *
                    (10 + 10 * std::uniform_real_distribution<>(0, 1)(random)));
                const Gap g{at, count};
                const auto found = runModel({f.frameRateHz, ppm, false, seed}, 24, {g});
                ++tried;
                if (foundAndPlaced(found, g)) {
                    sizeError = std::max(sizeError, std::abs(static_cast<double>(found[0].bytes) -
                                                             static_cast<double>(count)));
                    widest = std::max(
                        widest, static_cast<double>(found[0].toPosition - found[0].fromPosition));
                } else {
                    if (count > f.largestMissed) {
                        std::printf("  missed: %llu bytes at %llu, %.0f ppm, seed %u:",
                                    static_cast<unsigned long long>(count),
                                    static_cast<unsigned long long>(at), ppm, seed);
                        for (const auto& d : found) {
                            std::printf(" %llu in [%llu, %llu]",
                                        static_cast<unsigned long long>(d.bytes),
                                        static_cast<unsigned long long>(d.fromPosition),
                                        static_cast<unsigned long long>(d.toPosition));
                        }
                        std::printf("\n");
                    }
                    largestMissed = std::max(largestMissed, count);
                }
            }
        }
    }
    std::printf("%.4f Hz: largest gap missed %llu bytes (%llu frames) in %llu runs; sizes "
                "within %.0f bytes; placed within %.0f bytes\n",
                f.frameRateHz, static_cast<unsigned long long>(largestMissed),
                static_cast<unsigned long long>(largestMissed / 64),
                static_cast<unsigned long long>(tried), sizeError, widest);
    EXPECT_LE(largestMissed, f.largestMissed);
    EXPECT_LT(largestMissed, f.smallestSure);
    EXPECT_LE(sizeError, f.sizeWithin);
    EXPECT_LE(widest, f.placedWithinMs * f.frameRateHz * 64 / 1000);
}

INSTANTIATE_TEST_SUITE_P(Rates, TimeCheckFigures,
                         ::testing::Values(Figures{slowRate, 2752, 2688, 640, 4000},
                                           Figures{fastRate, 5376, 5312, 1792, 5300}),
                         [](const auto& info) {
                             return info.param.frameRateHz < 100000 ? std::string("at24414Hz")
                                                                    : std::string("at195312Hz");
                         });

} // namespace
