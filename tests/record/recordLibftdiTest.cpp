// The recorder on the Linux layer (libftdi1 and libusb, bulk transfers kept in flight) against
// the virtual UM232H on a USB bus mocked by umockdev, on virtual time: the same program as
// adcboard-record, every sample checked against the ADC model behind the virtual module.
#include "libftdi/virtualFt232h.h"
#include "platform/sim/virtualClock.h"
#include "record/recorder.h"
#include "scratchDir.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Recorded {
    record::RecordOutcome outcome;
    std::string messages;
};

Recorded record(const record::RecordOptions& o) {
    std::atomic<bool> stop{false};
    std::FILE* log = std::tmpfile();
    testing::internal::CaptureStdout();
    Recorded run{record::recordToFile(o, stop, log), {}};
    testing::internal::GetCapturedStdout();
    std::rewind(log);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, log) != nullptr) {
        run.messages += buffer;
    }
    std::fclose(log);
    return run;
}

class RecordLibftdi : public ::testing::Test {
protected:
    void SetUp() override { sim::virtualClock().reset(1000); }
    testsupport::ScratchDir dir_;
};

TEST_F(RecordLibftdi, TenSecondsOfEveryChannelSampleForSample) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    record::RecordOptions o;
    o.output = dir_.file("virtual.wav");
    o.seconds = 10;
    o.quiet = true;
    const Recorded run = record(o);
    // Nothing was lost on the way: the stream's frames are whole from start to end, but where
    // the writer fell behind the virtual module (which streams on its own threads' virtual
    // time, as fast as a slow sanitizer build lets it) and the host ring refused whole blocks,
    // each said once with its exact size. The stream seldom starts on a frame edge, so such a
    // gap usually falls inside a frame: that frame is thrown away, never joined across it.
    // (Whether the time check agrees is the test below.)
    ASSERT_TRUE(run.outcome.exitStatus == record::exitComplete ||
                run.outcome.exitStatus == record::exitDataLost)
        << run.messages;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skips; // (sample index, frames)
    for (const pipeline::LossEvent& e : run.outcome.losses) {
        EXPECT_TRUE(e.cause == pipeline::LossCause::TimeDeficit ||
                    e.cause == pipeline::LossCause::HostOverflow)
            << run.messages;
        if (e.cause == pipeline::LossCause::HostOverflow) {
            ASSERT_TRUE(e.bytesMissing.has_value());
            ASSERT_EQ(*e.bytesMissing % 64, 0u);
            EXPECT_TRUE(e.bytesDiscarded == 0 || e.bytesDiscarded == 64) << run.messages;
            if (!skips.empty()) {
                EXPECT_LT(skips.back().first, e.sampleIndex) << "one event per gap";
            }
            skips.emplace_back(e.sampleIndex, (*e.bytesMissing + e.bytesDiscarded) / 64);
        } else {
            EXPECT_EQ(e.bytesDiscarded, 0u) << run.messages;
        }
    }
    EXPECT_EQ(module.latencyTimerMs(), 2);
    EXPECT_EQ(module.eepromWordWrites(), 0u) << "the EEPROM already holds the setting";
    SF_INFO info{};
    SNDFILE* file = sf_open(o.output.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(info.frames, static_cast<sf_count_t>(10 * 24414.0625));
    std::vector<int> samples(static_cast<std::size_t>(info.frames) * 8);
    ASSERT_EQ(sf_readf_int(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    std::uint64_t skipped = 0;
    auto nextSkip = skips.begin();
    for (std::size_t f = 0; f < static_cast<std::size_t>(info.frames); ++f) {
        for (; nextSkip != skips.end() && nextSkip->first == f; ++nextSkip) {
            skipped += nextSkip->second;
        }
        for (unsigned c = 0; c < 8; ++c) {
            ASSERT_EQ(samples[f * 8 + c], static_cast<int>(sim::Adc::sample(c, f + skipped) << 8))
                << "frame " << f << " channel " << c << "; the recorder said:\n"
                << run.messages;
        }
    }
}

// One packet lost on the bus an hour into nothing: the layer sends its transfer out again, the
// recording goes on to its length, and the gap is one event of a failed read, its frames
// thrown away and its bytes missing counted; every other sample is the ADC's.
TEST_F(RecordLibftdi, APacketLostOnTheBusIsOneGapNotTheEndOfTheRecording) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    module.failBulkInPacket(2000); // about 1 MB into the stream
    record::RecordOptions o;
    o.output = dir_.file("hiccup.wav");
    o.seconds = 3;
    o.quiet = true;
    const Recorded run = record(o);
    EXPECT_EQ(run.outcome.exitStatus, record::exitDataLost) << run.messages;
    EXPECT_EQ(run.outcome.samplesWritten, static_cast<std::uint64_t>(3 * 24414.0625));
    EXPECT_EQ(run.messages.find("unplugged"), std::string::npos) << run.messages;
    unsigned readErrors = 0;
    for (const pipeline::LossEvent& e : run.outcome.losses) {
        if (e.cause == pipeline::LossCause::ReadError) {
            ++readErrors;
            EXPECT_GT(e.bytesDiscarded, 0u) << run.messages;
        } else {
            // The virtual module's clock on a loaded machine (see the switched-off test below).
            EXPECT_TRUE(e.cause == pipeline::LossCause::TimeDeficit ||
                        e.cause == pipeline::LossCause::HostOverflow)
                << run.messages;
        }
    }
    EXPECT_EQ(readErrors, 1u) << run.messages;
}

// Switched off until the virtual module keeps to the ADC's byte rate on virtual time: today
// FT_SetUSBParameters moves the virtual clock on by about 250 ms before the first byte, and
// with transfers in flight 64 KiB arrive every 21 ms (3.1 MB/s against the ADC's 1.5625 MB/s),
// so the byte count and the clock disagree and the time check reports whole frames missing
// that were not. Run it with --gtest_also_run_disabled_tests.
TEST_F(RecordLibftdi, DISABLED_TheTimeCheckAgreesWithTheVirtualModule) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    record::RecordOptions o;
    o.output = dir_.file("timed.wav");
    o.seconds = 10;
    o.quiet = true;
    const Recorded run = record(o);
    EXPECT_EQ(run.outcome.exitStatus, record::exitComplete) << run.messages;
    EXPECT_TRUE(run.outcome.losses.empty());
}

TEST_F(RecordLibftdi, AFactoryModuleIsProgrammedOnceAndMustBeReplugged) {
    sim::VirtualFt232h module(sim::Bench::Scenario::FactoryFresh);
    record::RecordOptions o;
    o.output = dir_.file("fresh.wav");
    o.samples = 1000;
    o.quiet = true;
    const Recorded first = record(o);
    EXPECT_EQ(first.outcome.exitStatus, record::exitDeviceOrFile);
    EXPECT_NE(first.messages.find("plug it in again"), std::string::npos) << first.messages;
    const unsigned writes = module.eepromWordWrites();
    EXPECT_GT(writes, 0u);
    module.replug();
    const Recorded second = record(o);
    // After the re-plug it records. The time check may still see whole frames missing that
    // were not, where a loaded machine lets the virtual module's clock run ahead of its bytes
    // (see the switched-off test above); nothing else may be reported.
    EXPECT_TRUE(second.outcome.exitStatus == record::exitComplete ||
                second.outcome.exitStatus == record::exitDataLost)
        << second.messages;
    for (const pipeline::LossEvent& e : second.outcome.losses) {
        EXPECT_EQ(e.cause, pipeline::LossCause::TimeDeficit) << second.messages;
    }
    EXPECT_EQ(second.outcome.samplesWritten, 1000u) << second.messages;
    EXPECT_EQ(second.messages.find("plug it in again"), std::string::npos) << second.messages;
    EXPECT_EQ(module.eepromWordWrites(), writes);
}

} // namespace
