// The recorder against the simulated bench on virtual time: long recordings sample for sample,
// each kind of loss reported once where it happened, the module's states, and the ends of a
// recording (Ctrl-C, a full disk) leaving valid files.
#include "record/recorder.h"
#include "board/adcBoard.h"
#include "pipeline/source.h"
#include "platform/sim/bench.h"
#include "platform/sim/scenario.h"
#include "platform/sim/virtualClock.h"
#include "record/module.h"
#include "scratchDir.h"
#include "util/files.h"
#include "util/stopRequests.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using record::FileFormat;
using record::RecordOptions;
using record::RecordOutcome;

constexpr double sampleRate = 24414.0625;

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::bench().reset(sim::Bench::Scenario::Configured);
        sim::virtualClock().reset(1000);
    }

    void scenario(const std::string& words) {
        std::ostringstream warnings;
        sim::configure(sim::bench(), words, warnings);
        ASSERT_TRUE(warnings.str().empty()) << warnings.str();
    }

    RecordOptions options(const std::string& name) {
        RecordOptions o;
        o.output = dir_.file(name);
        o.quiet = true;
        return o;
    }

    // Runs the recorder; its messages are kept in messages_.
    RecordOutcome record(const RecordOptions& o) {
        std::FILE* log = std::tmpfile();
        testing::internal::CaptureStdout(); // the board's progress lines
        const RecordOutcome outcome = record::recordToFile(o, stop_, log);
        boardLines_ = testing::internal::GetCapturedStdout();
        std::rewind(log);
        messages_.clear();
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, log) != nullptr) {
            messages_ += buffer;
        }
        std::fclose(log);
        return outcome;
    }

    static nlohmann::json sidecar(const RecordOutcome& outcome) {
        std::ifstream in(outcome.sidecarPath);
        return nlohmann::json::parse(in);
    }

    testsupport::ScratchDir dir_;
    std::atomic<bool> stop_{false};
    std::string messages_;
    std::string boardLines_;
};

struct Wav {
    SF_INFO info{};
    std::vector<std::int32_t> samples;
};

Wav readWav(const std::string& path) {
    Wav w;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &w.info);
    if (file == nullptr) {
        ADD_FAILURE() << "libsndfile cannot open " << path << ": " << sf_strerror(nullptr);
        return w;
    }
    w.samples.resize(static_cast<std::size_t>(w.info.frames * w.info.channels));
    EXPECT_EQ(sf_readf_int(file, w.samples.data(), w.info.frames), w.info.frames);
    sf_close(file);
    return w;
}

std::int32_t adcSample(unsigned channel, std::uint64_t frame) {
    // libsndfile gives a 24-bit code in the top of an int.
    return static_cast<std::int32_t>(sim::Adc::sample(channel, frame) << 8);
}

// Output frame i is ADC frame i before `gapAt` and frame i + `framesSkipped` from there on.
::testing::AssertionResult framesAre(const Wav& w, std::uint64_t gapAt = UINT64_MAX,
                                     std::uint64_t framesSkipped = 0) {
    const auto channels = static_cast<unsigned>(w.info.channels);
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(w.info.frames); ++i) {
        const std::uint64_t frame = i < gapAt ? i : i + framesSkipped;
        for (unsigned c = 0; c < channels; ++c) {
            if (w.samples[i * channels + c] != adcSample(c, frame)) {
                return ::testing::AssertionFailure()
                       << "output frame " << i << " channel " << c << " is not ADC frame " << frame;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- Long recordings ----

class LongRecording : public RecorderTest, public ::testing::WithParamInterface<unsigned> {};

// Every channel count: the exact number of samples for the time asked, nothing lost, every
// sample the ADC's. Ten minutes of stream (937.5 MB) for eight channels, ten seconds for the
// others: the same code paths, and the long run is there for what only length shows.
TEST_P(LongRecording, EverySampleOfTheStreamAndNothingLost) {
    const unsigned channels = GetParam();
    const double seconds = channels == 8 ? 600 : 10;
    RecordOptions o = options("long.wav");
    o.channels = channels;
    o.seconds = seconds;
    const RecordOutcome outcome = record(o);
    EXPECT_EQ(outcome.exitStatus, record::exitComplete) << messages_;
    const auto expected = static_cast<std::uint64_t>(seconds * sampleRate);
    EXPECT_EQ(outcome.samplesWritten, expected);
    EXPECT_TRUE(outcome.losses.empty());
    EXPECT_EQ(sim::bench().bytesLost(), 0u);
    const Wav w = readWav(o.output);
    EXPECT_EQ(w.info.channels, static_cast<int>(channels));
    EXPECT_EQ(w.info.frames, static_cast<sf_count_t>(expected));
    EXPECT_TRUE(framesAre(w));
    const auto j = sidecar(outcome);
    EXPECT_EQ(j["samplesWritten"], expected);
    EXPECT_EQ(j["endedBy"], "seconds");
    EXPECT_TRUE(j["losses"].empty());
}

INSTANTIATE_TEST_SUITE_P(Channels, LongRecording, ::testing::Range(1u, 9u));

// ---- Losses ----

struct LossCase {
    const char* name;
    const char* words;
    const char* cause;
    bool missingKnown;         // whether the event can say how many bytes never came
    std::uint64_t slackFrames; // how far before the gap the event may be placed
};

class LossTable : public RecorderTest, public ::testing::WithParamInterface<LossCase> {};

// Each loss: one event, at the sample index where the gap is, no sample that is not the ADC's,
// and exit status 3. The gaps come after the first second, past the time check's start-up.
TEST_P(LossTable, ReportedOnceWhereItHappenedWithNoGarbageSample) {
    const LossCase& c = GetParam();
    scenario(c.words);
    RecordOptions o = options("lossy.wav");
    o.seconds = 5;
    const RecordOutcome outcome = record(o);
    EXPECT_EQ(outcome.exitStatus, record::exitDataLost) << messages_;
    ASSERT_EQ(sim::bench().losses().size(), 1u);
    const sim::Loss& truth = sim::bench().losses()[0];
    ASSERT_EQ(outcome.losses.size(), 1u) << messages_;
    const pipeline::LossEvent& e = outcome.losses[0];
    EXPECT_STREQ(pipeline::causeName(e.cause), c.cause);
    const std::uint64_t gapFrame = truth.offset / 64;
    EXPECT_LE(e.sampleIndex, gapFrame);
    EXPECT_GE(e.sampleIndex + c.slackFrames, gapFrame);
    if (c.missingKnown) {
        EXPECT_EQ(e.bytesMissing, truth.count);
    }
    // The frames skipped are the bytes discarded and those that never came, from the break
    // on (or from the gap, for one only the clock saw).
    const std::uint64_t skipped = (e.bytesDiscarded + truth.count) / 64;
    EXPECT_EQ((e.bytesDiscarded + truth.count) % 64, 0u);
    const Wav w = readWav(o.output);
    EXPECT_EQ(w.info.frames, static_cast<sf_count_t>(5 * sampleRate));
    EXPECT_TRUE(framesAre(w, e.bytesDiscarded > 0 ? e.sampleIndex : gapFrame, skipped));
    // Said once on the messages, and kept in the sidecar.
    std::size_t said = 0;
    for (std::size_t at = messages_.find("data lost"); at != std::string::npos;
         at = messages_.find("data lost", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << messages_;
    const auto j = sidecar(outcome);
    ASSERT_EQ(j["losses"].size(), 1u);
    EXPECT_EQ(j["losses"][0]["sampleIndex"], e.sampleIndex);
    EXPECT_EQ(j["losses"][0]["cause"], c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, LossTable,
    ::testing::Values(
        // 2,000,000 is the first byte of frame 31250. One byte: the frame
        // breaks; too little for the clock to tell how much.
        LossCase{"oneByte", "lose=2000000:1", "frame break", false, 0},
        LossCase{"oneByteMidFrame", "lose=2000033:1", "frame break", false, 0},
        // 510 bytes: the frames break and the clock says how many bytes went. The gap
        // resumes in a low half, which runs on from the frame before: that frame could be
        // joined across a gap, and goes too.
        LossCase{"bytes510", "lose=2000000:510", "frame break", true, 1},
        // Exactly one frame: only the clock sees it, to within the read it
        // fell in (1024 frames of 64 KiB).
        LossCase{"oneFrame", "lose=2000000:64", "whole frames missing", true, 110000},
        // In the first read, before the time check has a line: placed
        // between the stream's start and that read.
        LossCase{"inTheFirstRead", "lose=1024:64000", "whole frames missing", true, 1024},
        // The 40th read held 200 ms: the module's 65 KiB buffer overflows and
        // loses the newest bytes, as a real FT232H does.
        LossCase{"stall", "stall=200:40", "frame break", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Whole frames lost from inside a frame: the frame cutter joins the start of one frame to the
// end of another, of the right shape, and writes it. Only the time check sees the gap, between
// two reads: the sidecar marks that range as uncertain, and every sample outside it is right.
TEST_F(RecorderTest, WholeFramesLostFromInsideAFrameLeaveTheirRangeMarkedUncertain) {
    scenario("lose=3000010:64"); // 10 bytes into frame 46875
    RecordOptions o = options("spliced.wav");
    o.seconds = 5;
    const RecordOutcome outcome = record(o);
    EXPECT_EQ(outcome.exitStatus, record::exitDataLost) << messages_;
    ASSERT_EQ(outcome.losses.size(), 1u) << messages_;
    const pipeline::LossEvent& e = outcome.losses[0];
    EXPECT_EQ(e.cause, pipeline::LossCause::TimeDeficit);
    EXPECT_EQ(e.bytesMissing, 64u);
    EXPECT_LE(e.sampleIndex, 46875u);
    EXPECT_GE(e.lastSampleIndex, 46875u);
    const auto j = sidecar(outcome)["losses"][0];
    EXPECT_EQ(j["uncertainFrames"][0], e.sampleIndex);
    EXPECT_EQ(j["uncertainFrames"][1], e.lastSampleIndex);
    EXPECT_NE(messages_.find("between samples"), std::string::npos) << messages_;
    const Wav w = readWav(o.output);
    const auto channels = static_cast<unsigned>(w.info.channels);
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(w.info.frames); ++i) {
        if (i >= e.sampleIndex && i <= e.lastSampleIndex) {
            continue;
        }
        const std::uint64_t frame = i < e.sampleIndex ? i : i + 1;
        for (unsigned c = 0; c < channels; ++c) {
            wrong += w.samples[i * channels + c] != adcSample(c, frame);
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// ---- The ADC's crystal against the host's clock ----

struct CrystalCase {
    std::uint32_t rateHz;
    int ppm;
    bool gap; // 100 frames lost at a frame edge 3 s into the stream, once the line has its slope
};

class CrystalOffset : public RecorderTest, public ::testing::WithParamInterface<CrystalCase> {};

// Anywhere within +-200 ppm: nothing lost, nothing reported; 100 frames lost, one event of
// exactly 6400 bytes whose range holds the gap, and every other sample right.
TEST_P(CrystalOffset, NoFalseLossAndAGapFoundWhole) {
    const CrystalCase& c = GetParam();
    const std::uint64_t gapFrame = 3 * std::uint64_t{c.rateHz};
    scenario("ppm=" + std::to_string(c.ppm) +
             (c.gap ? ",lose=" + std::to_string(gapFrame * 64) + ":6400" : ""));
    RecordOptions o = options("crystal.wav");
    o.rateHz = c.rateHz;
    o.seconds = c.rateHz > 100000 ? 5 : 12;
    const RecordOutcome outcome = record(o);
    if (!c.gap) {
        EXPECT_EQ(outcome.exitStatus, record::exitComplete) << messages_;
        EXPECT_TRUE(outcome.losses.empty());
        EXPECT_TRUE(framesAre(readWav(o.output)));
        return;
    }
    EXPECT_EQ(outcome.exitStatus, record::exitDataLost) << messages_;
    ASSERT_EQ(outcome.losses.size(), 1u) << messages_;
    const pipeline::LossEvent& e = outcome.losses[0];
    EXPECT_EQ(e.cause, pipeline::LossCause::TimeDeficit);
    EXPECT_EQ(e.bytesMissing, 6400u);
    EXPECT_LE(e.sampleIndex, gapFrame);
    EXPECT_GE(e.lastSampleIndex, gapFrame);
    EXPECT_TRUE(framesAre(readWav(o.output), gapFrame, 100));
}

INSTANTIATE_TEST_SUITE_P(
    Ppm, CrystalOffset,
    ::testing::Values(CrystalCase{24414, -200, false}, CrystalCase{24414, 200, false},
                      CrystalCase{24414, -200, true}, CrystalCase{24414, 200, true},
                      CrystalCase{195312, -200, false}, CrystalCase{195312, 200, false},
                      CrystalCase{195312, -200, true}, CrystalCase{195312, 200, true}),
    [](const auto& info) {
        return "at" + std::to_string(info.param.rateHz) + "Hz" +
               (info.param.ppm < 0 ? "Slow" : "Fast") + (info.param.gap ? "WithAGap" : "");
    });

// ---- Gaps at the very end of a recording ----

struct EndCase {
    const char* name;
    const char* words;
    const char* cause;
};

class EndOfRecording : public RecorderTest, public ::testing::WithParamInterface<EndCase> {};

// 80,000 samples end at stream byte 5,120,000 (before the gap's bytes). A gap in the last reads
// is reported once, whatever the time check and the frame cutter still held when the recording
// reached its length.
TEST_P(EndOfRecording, AGapInTheLastReadsIsReportedOnce) {
    const EndCase& c = GetParam();
    scenario(c.words);
    RecordOptions o = options("end.wav");
    o.samples = 80000;
    const RecordOutcome outcome = record(o);
    EXPECT_EQ(outcome.exitStatus, record::exitDataLost) << messages_;
    ASSERT_EQ(sim::bench().losses().size(), 1u);
    const sim::Loss& truth = sim::bench().losses()[0];
    ASSERT_EQ(outcome.losses.size(), 1u) << messages_;
    const pipeline::LossEvent& e = outcome.losses[0];
    EXPECT_STREQ(pipeline::causeName(e.cause), c.cause);
    const std::uint64_t gapFrame = truth.offset / 64;
    EXPECT_LE(e.sampleIndex, gapFrame);
    std::size_t said = 0;
    for (std::size_t at = messages_.find("data lost"); at != std::string::npos;
         at = messages_.find("data lost", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << messages_;
    EXPECT_EQ(sidecar(outcome)["losses"].size(), 1u);
    if (truth.count % 64 == 0 && truth.offset % 64 == 0) {
        // The step's range reaches past the last sample (the reader read on to settle it), so
        // the clock's count may hold gaps after the end too: it is said only when it cannot.
        if (e.bytesMissing) {
            EXPECT_EQ(e.bytesMissing, truth.count);
        }
        const Wav w = readWav(o.output);
        EXPECT_EQ(w.info.frames, 80000);
        EXPECT_TRUE(framesAre(w, gapFrame, truth.count / 64));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, EndOfRecording,
    ::testing::Values(
        // Whole frames at frame 79844, 156 frames before the end: only the time check sees
        // them, and it has not had all its reads when the recording ends.
        EndCase{"frames1000", "lose=5110000:64000", "whole frames missing"},
        EndCase{"frames100", "lose=5110016:6400", "whole frames missing"},
        EndCase{"frames20", "lose=5110016:1280", "whole frames missing"},
        // One byte of the last frame: the break is in the last piece the writer took.
        EndCase{"byteOfTheLastFrame", "lose=5119990:1", "frame break"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The module ----

TEST_F(RecorderTest, AModuleThatNeedsItsEepromProgrammedIsToldToBeReplugged) {
    sim::bench().reset(sim::Bench::Scenario::FactoryFresh);
    const RecordOptions o = options("fresh.wav");
    const RecordOutcome outcome = record(o);
    EXPECT_EQ(outcome.exitStatus, record::exitDeviceOrFile);
    EXPECT_EQ(sim::bench().eeprom().programCount, 1u);
    EXPECT_NE(messages_.find("unplug it, plug it in again"), std::string::npos) << messages_;
    EXPECT_FALSE(std::filesystem::exists(o.output)) << "nothing is recorded";
    EXPECT_FALSE(std::filesystem::exists(outcome.sidecarPath));

    // After the re-plug it records, and the EEPROM is not written again.
    sim::bench().replug();
    RecordOptions again = options("after.wav");
    again.samples = 1000;
    EXPECT_EQ(record(again).exitStatus, record::exitComplete) << messages_;
    EXPECT_EQ(sim::bench().eeprom().programCount, 1u);
}

TEST_F(RecorderTest, SetsTheModuleUpForStreaming) {
    RecordOptions o = options("setup.wav");
    o.samples = 100;
    ASSERT_EQ(record(o).exitStatus, record::exitComplete) << messages_;
    EXPECT_EQ(sim::bench().eeprom().programCount, 0u);
    EXPECT_EQ(sim::bench().latencyTimerMs(), 2);
    EXPECT_EQ(sim::bench().inTransferSize(), 65536u);
    EXPECT_EQ(sim::bench().adc().reg(1), 0xB0);
    EXPECT_EQ(sidecar({0, 0, {}, o.output + ".json"})["register1"], 0xB0);
}

TEST_F(RecorderTest, ARateOtherThanTheDefaultIsSetAndStatedExactly) {
    RecordOptions o = options("fast.wav");
    o.rateHz = 48828;
    o.samples = 48828;
    const RecordOutcome outcome = record(o);
    ASSERT_EQ(outcome.exitStatus, record::exitComplete) << messages_;
    const Wav w = readWav(o.output);
    EXPECT_EQ(w.info.samplerate, 48828);
    EXPECT_TRUE(framesAre(w));
    const auto j = sidecar(outcome);
    EXPECT_EQ(j["sampleRateHz"].get<double>(), 48828.125);
    EXPECT_EQ(sim::bench().adc().byteRateHz(), 48828.125 * 64);
}

TEST_F(RecorderTest, ListsTheModulesAndWhetherTheirLinesAreSetUp) {
    struct Case {
        sim::Bench::Scenario scenario;
        std::size_t modules;
        bool linesSetUp;
    };
    for (const Case c : {Case{sim::Bench::Scenario::Configured, 1, true},
                         Case{sim::Bench::Scenario::FactoryFresh, 1, false},
                         Case{sim::Bench::Scenario::Absent, 0, false}}) {
        sim::bench().reset(c.scenario);
        FT_STATUS status = FT_OTHER_ERROR;
        const auto modules = record::listModules(status);
        EXPECT_EQ(status, FT_OK);
        ASSERT_EQ(modules.size(), c.modules);
        if (c.modules == 1) {
            EXPECT_EQ(modules[0].description, "UM232H");
            EXPECT_EQ(modules[0].serialNumber, "FT000001");
            EXPECT_EQ(modules[0].type, FT_DEVICE_232H);
            EXPECT_TRUE(modules[0].eepromRead);
            EXPECT_EQ(modules[0].linesSetUp, c.linesSetUp);
            EXPECT_FALSE(sim::bench().isOpen()) << "the module is closed again";
        }
    }
}

struct FailureCase {
    const char* name;
    const char* words;
    const char* said;
};

class ModuleFailure : public RecorderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ModuleFailure, EndsWithStatusOneAndSaysWhat) {
    scenario(GetParam().words);
    RecordOptions o = options("failed.wav");
    o.seconds = 3;
    const RecordOutcome outcome = record(o);
    EXPECT_EQ(outcome.exitStatus, record::exitDeviceOrFile);
    EXPECT_NE(messages_.find(GetParam().said), std::string::npos) << messages_;
    if (std::string(GetParam().name) == "absent") {
        // Said once: no "Opened device" nor "Did not close" from a module that is not there.
        EXPECT_EQ(boardLines_, "");
        EXPECT_EQ(messages_.find("device"), std::string::npos) << messages_;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleFailure,
    ::testing::Values(FailureCase{"absent", "absent", "--list"},
                      FailureCase{"noAdc", "noadc", "no data from the ADC"},
                      FailureCase{"readsFail", "fail=Read:4", "was it unplugged"},
                      FailureCase{"eepromUnreadable", "fail=EE_Read:10", "EEPROM"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, AReadThatFailsOnceIsSaidButLosesNothing) {
    scenario("fail=Read:4:30");
    RecordOptions o = options("hiccup.wav");
    o.seconds = 3;
    const RecordOutcome outcome = record(o);
    EXPECT_EQ(outcome.exitStatus, record::exitComplete) << messages_;
    EXPECT_NE(messages_.find("a read failed (status 4"), std::string::npos) << messages_;
    EXPECT_TRUE(framesAre(readWav(o.output)));
}

// ---- Ends of a recording ----

// Ctrl-C, kill, or the terminal closing (SIGHUP): the handler stops the recording, the header
// is final and the sidecar written.
class StopSignal : public RecorderTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, EndsTheRecordingWithValidFiles) {
    const int signal = GetParam();
    stopRequests::install(stop_);
    RecordOptions o = options("interrupted.wav");
    std::thread interrupter([&] {
        // The outputs are tried (created and removed) before the module is opened: the file
        // may come and go before the recording writes it.
        std::error_code error;
        while (std::filesystem::file_size(o.output, error) < 5'000'000 || error) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::raise(signal);
    });
    const RecordOutcome outcome = record(o); // no length: until stopped
    interrupter.join();
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        std::signal(s, SIG_DFL);
    }
    EXPECT_EQ(outcome.exitStatus, record::exitComplete) << messages_;
    const Wav w = readWav(o.output);
    EXPECT_GT(w.info.frames, 5'000'000 / 24);
    EXPECT_EQ(static_cast<std::uint64_t>(w.info.frames), outcome.samplesWritten);
    EXPECT_TRUE(framesAre(w));
    EXPECT_EQ(sidecar(outcome)["endedBy"], "interrupt");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT    ? "sigint"
                                                : info.param == SIGTERM ? "sigterm"
                                                                        : "sighup");
                         });

// A disk that fills (a file size limit in a child process): status 1, a message that says
// what failed, and a WAV file of everything that fitted, described by the sidecar.
TEST_F(RecorderTest, AFullDiskEndsWithStatusOneAndAValidFile) {
    RecordOptions o = options("full.wav");
    o.seconds = 60;
    const std::string messagesPath = dir_.file("messages.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{10'000'000, 10'000'000};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::FILE* log = std::fopen(messagesPath.c_str(), "w");
        std::atomic<bool> stop{false};
        const RecordOutcome outcome = record::recordToFile(o, stop, log);
        std::fclose(log);
        _exit(outcome.exitStatus);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), record::exitDeviceOrFile);
    std::ifstream in(messagesPath);
    std::stringstream said;
    said << in.rdbuf();
    EXPECT_NE(said.str().find("File too large"), std::string::npos) << said.str();
    const Wav w = readWav(o.output);
    // At most the last block written (64 KiB of stream, 24 KiB of samples) is cut.
    EXPECT_GT(w.info.frames, (10'000'000 - 104 - 24 * 1024) / 24);
    EXPECT_LE(104 + w.info.frames * 24, 10'000'000);
    EXPECT_TRUE(framesAre(w));
    const auto j = sidecar({0, 0, {}, o.output + ".json"});
    EXPECT_EQ(j["endedBy"], "error");
    EXPECT_EQ(j["samplesWritten"], w.info.frames);
}

// The disk fills after the samples (another writer took the rest): no empty or truncated
// sidecar, an earlier one left as it was, and a message that says the sidecar is lost and the
// samples are valid. Here a file size limit that the short sample file fits and the sidecar
// does not.
TEST_F(RecorderTest, ASidecarThatCannotBeWrittenIsSaidAndLeavesNoPartOfItself) {
    RecordOptions o = options("short.wav");
    o.channels = 1;
    o.samples = 10;
    o.quiet = false;
    std::ofstream(o.output + ".json") << "earlier";
    // The messages through a pipe: a file would meet the same limit.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    testing::internal::CaptureStdout();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{300, 300};
        setrlimit(RLIMIT_FSIZE, &limit);
        close(pipeEnds[0]);
        std::FILE* log = fdopen(pipeEnds[1], "w");
        std::atomic<bool> stop{false};
        const RecordOutcome outcome = record::recordToFile(o, stop, log);
        std::fclose(log);
        _exit(outcome.exitStatus);
    }
    close(pipeEnds[1]);
    std::stringstream said;
    char buffer[512];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
        said.write(buffer, n);
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), record::exitDeviceOrFile);
    EXPECT_NE(said.str().find("the sidecar " + o.output + ".json was not written: File too large"),
              std::string::npos)
        << said.str();
    EXPECT_NE(said.str().find("the samples in " + o.output + " are valid (10 samples per channel)"),
              std::string::npos)
        << said.str();
    EXPECT_NE(said.str().find("is an earlier recording's"), std::string::npos) << said.str();
    EXPECT_EQ(said.str().find("details in"), std::string::npos) << said.str();
    std::ifstream earlier(o.output + ".json");
    std::string text;
    std::getline(earlier, text);
    EXPECT_EQ(text, "earlier");
    const Wav w = readWav(o.output);
    EXPECT_EQ(w.info.frames, 10);
    EXPECT_TRUE(framesAre(w));
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file(""))) {
        EXPECT_NE(entry.path().filename().string().rfind(".adcboard-", 0), 0u) << entry.path();
    }
}

// The sample file's folder removed while it records: the messages do not send anyone looking
// for samples that are gone.
TEST_F(RecorderTest, AFolderRemovedWhileRecordingIsSaidToHaveTakenTheSamples) {
    const std::string folder = dir_.file("van");
    std::filesystem::create_directory(folder);
    RecordOptions o = options("van/a.wav");
    o.seconds = 30;
    std::thread remover([&] {
        std::error_code error; // the file comes and goes once before the recording writes it
        while (std::filesystem::file_size(o.output, error) < 1'000'000 || error) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The recorder may be creating a file in it meanwhile: until the folder is gone.
        for (std::error_code busy; std::filesystem::remove_all(folder, busy), busy;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const RecordOutcome outcome = record(o);
    remover.join();
    EXPECT_EQ(outcome.exitStatus, record::exitDeviceOrFile) << messages_;
    EXPECT_NE(messages_.find("sidecar " + o.output + ".json was not written"), std::string::npos)
        << messages_;
    EXPECT_NE(messages_.find("the sample file " + o.output + " is gone too"), std::string::npos)
        << messages_;
    EXPECT_EQ(messages_.find("are valid"), std::string::npos) << messages_;
}

// One sample is "1 sample"; the messages carry the program's name as typed.
TEST_F(RecorderTest, TheSummarySaysOneSampleUnderTheProgramsName) {
    RecordOptions o = options("one.wav");
    o.samples = 1;
    o.quiet = false;
    o.programName = "adcboard-record-sim";
    ASSERT_EQ(record(o).exitStatus, record::exitComplete) << messages_;
    EXPECT_NE(messages_.find("adcboard-record-sim: 1 sample per channel written to " + o.output +
                             ", 0 loss events; details in " + o.output + ".json\n"),
              std::string::npos)
        << messages_;
    EXPECT_EQ(messages_.find("adcboard-record:"), std::string::npos) << messages_;
}

// ---- The outputs, checked before the module is touched ----

// Two outputs that are one file: refused with status 2 before anything is opened or written,
// and a file that was there is left as it was.
TEST_F(RecorderTest, TwoOutputsThatAreOneFileAreRefusedBeforeAnythingIsOpened) {
    const std::string kept = dir_.file("kept.wav");
    std::ofstream(kept) << "precious";
    std::filesystem::create_hard_link(kept, dir_.file("link.raw"));
    // A link to a file that does not exist yet: writing through it creates that file.
    std::filesystem::create_symlink("new.wav", dir_.file("dangling.raw"));
    struct Case {
        std::string output;
        std::string raw;
    };
    const Case cases[] = {
        {kept, kept},                                      // -o X --raw X
        {kept, kept + ".json"},                            // the raw file is the sidecar
        {kept, dir_.file("./sub/../kept.wav")},            // the same path spelt otherwise
        {kept, dir_.file("link.raw")},                     // a hard link: same device and inode
        {dir_.file("new.wav"), dir_.file("new.wav")},      // neither exists yet
        {dir_.file("new.wav"), dir_.file("dangling.raw")}, // a link to the one to be made
        // Names relative to the working folder (the scratch folder here), of files that do not
        // exist yet: spelt two ways, or the raw file named as the sidecar.
        {"a.wav", "./a.wav"},
        {dir_.file("a.wav"), "a.wav"},
        {"a.wav", "sub/../a.wav"},
        {"x.wav", "x.wav.json"},
    };
    std::filesystem::create_directory(dir_.file("sub"));
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir_.file(""));
    for (const Case& c : cases) {
        sim::bench().reset(sim::Bench::Scenario::Configured);
        RecordOptions o = options("unused.wav");
        o.output = c.output;
        o.raw = c.raw;
        o.samples = 100;
        EXPECT_EQ(record(o).exitStatus, record::exitUsage) << c.raw << ": " << messages_;
        EXPECT_NE(messages_.find("same file"), std::string::npos) << messages_;
        EXPECT_EQ(sim::bench().callCount(), 0u) << "the module was touched";
        for (const char* made : {"new.wav", "a.wav", "x.wav"}) {
            EXPECT_FALSE(std::filesystem::exists(made)) << made;
        }
        std::ifstream in(kept);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "precious");
    }
    std::filesystem::current_path(before);
}

// An output that cannot be written fails at once, before the module's set-up (seconds of
// control-port pauses and the EEPROM check).
TEST_F(RecorderTest, AnOutputThatCannotBeWrittenFailsBeforeTheModuleIsOpened) {
    // /proc takes no new file, even from root, whom every permission check lets through: the
    // check creates the file to be sure (and removes it again when it was new).
    const std::string inProc = "/proc/adcboard-" + std::to_string(getpid()) + ".wav";
    for (const std::string& bad : {dir_.file("no/such/folder/x.wav"), dir_.file(""), inProc}) {
        for (const bool asRaw : {false, true}) {
            sim::bench().reset(sim::Bench::Scenario::Configured);
            RecordOptions o = options("good.wav");
            (asRaw ? o.raw : o.output) = bad;
            o.samples = 100;
            o.programName = "adcboard-record-sim";
            EXPECT_EQ(record(o).exitStatus, record::exitDeviceOrFile) << bad;
            EXPECT_EQ(messages_.rfind("adcboard-record-sim: cannot write", 0), 0u) << messages_;
            EXPECT_EQ(sim::bench().callCount(), 0u) << bad;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("good.wav"))) << "the check left its file";
}

// Outputs through links: a link to a file not made yet is written through (the file is made
// where it points, the link stays), one into a folder that does not exist is refused at once;
// and a sidecar whose folder takes no new file (its temporary could not be made beside it, and
// root passes every permission check, so /proc stands for such a folder) is refused too.
TEST_F(RecorderTest, OutputsThroughLinksAndFoldersThatTakeNoNewFile) {
    namespace fs = std::filesystem;
    fs::create_symlink("made.wav", dir_.file("link.wav"));
    fs::create_symlink("no/such/folder/x.wav", dir_.file("nowhere.wav"));
    RecordOptions o = options("link.wav");
    o.samples = 100;
    EXPECT_EQ(record(o).exitStatus, record::exitComplete) << messages_;
    EXPECT_TRUE(fs::is_symlink(dir_.file("link.wav")));
    EXPECT_EQ(readWav(dir_.file("made.wav")).info.frames, 100);
    sim::bench().reset(sim::Bench::Scenario::Configured);
    o.output = dir_.file("nowhere.wav");
    EXPECT_EQ(record(o).exitStatus, record::exitDeviceOrFile);
    EXPECT_NE(messages_.find("there is no folder"), std::string::npos) << messages_;
    EXPECT_EQ(sim::bench().callCount(), 0u);
    EXPECT_NE(files::whyNoFileBeside("/proc/self/comm"), "");
    EXPECT_EQ(files::whyNoFileBeside(dir_.file("made.wav")), "");
    EXPECT_FALSE(fs::exists(files::besideName(dir_.file("made.wav")))) << "the try left its file";
}

// A file name that is not UTF-8 (Linux names are bytes): recorded, and the sidecar is written,
// valid JSON with the name's bad byte as U+FFFD.
TEST_F(RecorderTest, AFileNameThatIsNotUtf8StillGetsItsSidecar) {
    RecordOptions o = options("caf\xe9.wav");
    o.samples = 1000;
    const RecordOutcome outcome = record(o);
    EXPECT_EQ(outcome.exitStatus, record::exitComplete) << messages_;
    const auto j = sidecar(outcome);
    EXPECT_EQ(j["samplesWritten"], 1000);
    const std::string name = j["output"];
    EXPECT_EQ(name.substr(name.size() - 10), "caf\xef\xbf\xbd.wav");
}

TEST_F(RecorderTest, RawStreamAndCsvBesideEachOther) {
    RecordOptions o = options("short.csv");
    o.format = FileFormat::Csv;
    o.channels = 2;
    o.samples = 100;
    o.raw = dir_.file("short.raw");
    ASSERT_EQ(record(o).exitStatus, record::exitComplete) << messages_;
    std::ifstream csv(o.output);
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "sample,ch0,ch1");
    std::uint64_t rows = 0;
    while (std::getline(csv, line)) {
        const auto expected = std::to_string(rows) + "," + std::to_string(adcSample(0, rows) >> 8) +
                              "," + std::to_string(adcSample(1, rows) >> 8);
        ASSERT_EQ(line, expected);
        ++rows;
    }
    EXPECT_EQ(rows, 100u);
    // The raw file holds the module's bytes as they came, from the start of the stream.
    std::ifstream raw(o.raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), {});
    ASSERT_GE(bytes.size(), 100u * 64);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(static_cast<std::uint8_t>(bytes[i]), sim::Adc::streamByte(i)) << i;
    }
}

// ---- Real-time service for the reader ----

// The kernel's word on the process's threads: how many run SCHED_FIFO and at what priority, and
// how much memory is locked.
struct KernelView {
    unsigned fifoThreads = 0;
    int fifoPriority = 0;
    std::uint64_t lockedBytes = 0;
};

// The sanitizers' runtimes take mlock over and lock nothing (they say so once), so under them the
// kernel shows no locked pages for a lock that was granted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizerFakesMlock = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitizerFakesMlock = true;
#else
constexpr bool sanitizerFakesMlock = false;
#endif
#else
constexpr bool sanitizerFakesMlock = false;
#endif

KernelView kernelView() {
    KernelView view;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        sched_param param{};
        if (sched_getscheduler(tid) == SCHED_FIFO && sched_getparam(tid, &param) == 0) {
            ++view.fifoThreads;
            view.fifoPriority = param.sched_priority;
        }
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmLck:", 0) == 0) {
            view.lockedBytes = std::stoull(line.substr(6)) * 1024;
        }
    }
    return view;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class RealtimeRequest : public RecorderTest, public ::testing::WithParamInterface<bool> {};

// Privileged or not (the test runs both ways: as it comes, and as root without CAP_SYS_NICE and
// CAP_IPC_LOCK under a small RLIMIT_MEMLOCK), what the reader says it was granted is what the
// kernel shows of its thread while it reads, and a refusal is said once, in the recorder too.
TEST_P(RealtimeRequest, TheGrantSaidIsTheKernelsAndARefusalIsSaidOnce) {
    const bool asked = GetParam();
    RecordOptions o = options("rt.wav");
    o.realtime = asked;
    KernelView before;
    KernelView during;
    realtime::Grant grant;
    std::string said;
    pipeline::SourceSettings settings;
    {
        AdcBoard board;
        record::RecordingInfo info;
        testing::internal::CaptureStdout(); // the board's progress lines
        const bool setUp = record::setUpModule(board, o, info, stdout);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(setUp);
        before = kernelView();
        ASSERT_EQ(before.fifoThreads, 0u) << "the test itself runs in real time";
        std::FILE* log = std::tmpfile();
        settings.byteRateHz = sampleRate * 64;
        settings.realtime = asked;
        settings.messages = log;
        settings.programName = "adcboard-record";
        std::atomic<bool> stop{false};
        pipeline::ModuleSource source(board.usb.ftHandle, settings);
        source.start(stop); // the reader reads on (into a ring no one drains) until stopped
        during = kernelView();
        grant = source.realtimeGrant();
        source.consumerDone();
        source.join();
        std::rewind(log);
        for (char buffer[512]; std::fgets(buffer, sizeof buffer, log) != nullptr;) {
            said += buffer;
        }
        std::fclose(log);
    }

    EXPECT_EQ(during.fifoThreads, grant.scheduled ? 1u : 0u);
    if (grant.scheduled) {
        EXPECT_EQ(during.fifoPriority, grant.priority);
        EXPECT_GE(grant.priority, 1);
        EXPECT_LE(grant.priority, realtime::readerPriority);
    }
    if (grant.locked && !sanitizerFakesMlock) {
        EXPECT_GE(during.lockedBytes, before.lockedBytes + settings.ringBytes);
    }
    EXPECT_EQ(kernelView().lockedBytes, before.lockedBytes) << "the ring stays locked";
    if (!asked) {
        EXPECT_FALSE(grant.scheduled || grant.locked);
        EXPECT_EQ(said, "");
    } else {
        // Run where both are refused (record.RealtimeRequest.refused), both must be.
        if (std::getenv("ADCBOARD_TEST_REALTIME_REFUSED") != nullptr) {
            EXPECT_FALSE(grant.scheduled);
            EXPECT_TRUE(!grant.locked || sanitizerFakesMlock);
        }
        EXPECT_EQ(occurrences(said, "runs at normal priority"), grant.scheduled ? 0u : 1u) << said;
        EXPECT_EQ(occurrences(said, "not locked in memory"), grant.locked ? 0u : 1u) << said;
        EXPECT_EQ(occurrences(said, "--no-realtime"), grant.scheduled && grant.locked ? 0u : 1u)
            << said;
        if (!grant.scheduled) {
            EXPECT_NE(said.find("CAP_SYS_NICE"), std::string::npos) << said;
        }
    }

    // The recorder says the same, once, under its name (quiet: nothing else is said).
    o.seconds = 0.5;
    ASSERT_EQ(record(o).exitStatus, record::exitComplete) << messages_;
    EXPECT_EQ(messages_, said);
}

INSTANTIATE_TEST_SUITE_P(AskedOrNot, RealtimeRequest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Asked" : "NotAsked"; });

} // namespace
