// The sample files read back by libsndfile (and soxi, and Python's soundfile where noted): a
// peer that did not write them.
#include "record/sampleFile.h"
#include "record/sidecar.h"
#include "scratchDir.h"

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using record::FileFormat;
using record::SampleFile;

// Frame f, channel c: codes that use the whole 24-bit range, negative ones included.
std::int32_t value(std::uint64_t f, unsigned c) {
    // The product is formed in 64 bits and cut to the low 24, so large frame numbers just wrap.
    // Frame 3, channel 0 gives 0xA66D13.
    const auto code = static_cast<std::uint32_t>((f * 2654435761u + c * 40503u) & 0xFFFFFF);
    // Moving the code up 8 bits puts bit 23 in the sign position, and the shift back down copies
    // it through the top byte: 0xA66D13 becomes -5870317, while frame 1, channel 0 (0x3779B1)
    // stays 3635633.
    return static_cast<std::int32_t>(code << 8) >> 8;
}

// Samples are interleaved, channel by channel within a frame. As a value depends only on its frame
// and channel, consecutive blocks joined together equal one call over the whole range, which is
// what lets the tests write in pieces and compare in one go.
std::vector<std::int32_t> frames(std::uint64_t first, std::uint64_t count, unsigned channels) {
    std::vector<std::int32_t> v;
    for (std::uint64_t f = first; f < first + count; ++f) {
        for (unsigned c = 0; c < channels; ++c) {
            v.push_back(value(f, c));
        }
    }
    return v;
}

struct ReadBack {
    SF_INFO info{};
    std::vector<std::int32_t> samples; // as the file's 24-bit codes
};

// When the file cannot be opened the test is marked failed but goes on, with a result of zero
// frames and no samples.
ReadBack readWithSndfile(const std::string& path) {
    ReadBack r;
    // In read mode libsndfile wants the format field zero on entry; the empty initialiser of
    // `info` sees to that.
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &r.info);
    if (file == nullptr) {
        ADD_FAILURE() << "libsndfile cannot open " << path << ": " << sf_strerror(nullptr);
        return r;
    }
    r.samples.resize(static_cast<std::size_t>(r.info.frames * r.info.channels));
    // The readf call counts frames, not samples, so the buffer has to hold frames times channels.
    const sf_count_t got = sf_readf_int(file, r.samples.data(), r.info.frames);
    EXPECT_EQ(got, r.info.frames);
    sf_close(file);
    for (auto& s : r.samples) {
        s >>= 8; // libsndfile puts the 24 bits at the top of an int
    }
    return r;
}

// The exit status is not looked at: a command that fails shows up through its text, which is why
// callers redirect stderr into it. If the pipe cannot be started the result is empty. Lines longer
// than the buffer arrive in pieces and are joined again.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

// Writes `total` frames in blocks of `block`, updating the header after every block.
void writeFrames(SampleFile& file, unsigned channels, std::uint64_t total, std::uint64_t block) {
    // The last block is cut to what remains: 20000 frames in blocks of 3000 are six full blocks
    // and one of 2000. A failed assertion leaves this helper only; the calling test carries on to
    // its own checks.
    for (std::uint64_t f = 0; f < total; f += block) {
        const auto v = frames(f, std::min(block, total - f), channels);
        ASSERT_TRUE(file.write(v)) << file.error();
        ASSERT_TRUE(file.updateHeader());
    }
}

struct FileCase {
    const char* name;
    FileFormat format;
    unsigned channels;
    std::uint64_t frames;
    std::uint64_t rf64Threshold;
    int sndfileMajor; // what libsndfile must see
    bool rf64;
};

class SampleFileRead : public ::testing::TestWithParam<FileCase> {};

TEST_P(SampleFileRead, LibsndfileReadsEveryFrameBack) {
    const FileCase& c = GetParam();
    testsupport::ScratchDir dir;
    const std::string path = dir.file("capture.wav");
    SampleFile file(c.format, c.channels, 24414, c.rf64Threshold);
    ASSERT_TRUE(file.open(path));
    writeFrames(file, c.channels, c.frames, 1000);
    // The file is closed before it is read or measured, so the checks below see its final state.
    EXPECT_TRUE(file.close());
    EXPECT_EQ(file.isRf64(), c.rf64);

    const ReadBack r = readWithSndfile(path);
    EXPECT_EQ(r.info.format, c.sndfileMajor | SF_FORMAT_PCM_24);
    EXPECT_EQ(r.info.channels, static_cast<int>(c.channels));
    EXPECT_EQ(r.info.samplerate, 24414);
    // A wrong frame count stops the test here, before the long sample vectors are compared and
    // printed.
    ASSERT_EQ(r.info.frames, static_cast<sf_count_t>(c.frames));
    EXPECT_EQ(r.samples, frames(0, c.frames, c.channels));
    // A pad byte after an odd-sized data chunk, as RIFF wants.
    const std::uint64_t data = c.frames * c.channels * 3;
    // The expected size is 104 bytes ahead of the data, the data, and the pad. One channel of 4999
    // frames is 14997 bytes, so 15102 in all; eight channels of 5000 frames are 120000 bytes, no
    // pad, so 120104.
    EXPECT_EQ(std::filesystem::file_size(path), 104 + data + (data & 1));
}

// In the last case each block of 1000 frames adds 24000 bytes, so the fifth takes the data past
// the 100000 threshold and half the file is still to be written after it. The names must be plain
// letters and digits, as GoogleTest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Files, SampleFileRead,
    ::testing::Values(
        FileCase{"wav8", FileFormat::Wav, 8, 5000, SampleFile::defaultRf64Threshold,
                 SF_FORMAT_WAVEX, false},
        // Odd data size: one channel, an odd number of frames.
        FileCase{"wav1Odd", FileFormat::Wav, 1, 4999, SampleFile::defaultRf64Threshold,
                 SF_FORMAT_WAVEX, false},
        FileCase{"rf64FromTheStart", FileFormat::Rf64, 3, 3001, SampleFile::defaultRf64Threshold,
                 SF_FORMAT_RF64, true},
        // The switch, at a threshold lowered to 100 KB: the header is rewritten in place.
        FileCase{"wavBecomesRf64", FileFormat::Wav, 8, 10000, 100'000, SF_FORMAT_RF64, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleFile, SoxAndPythonAgreeOnAFileThatBecameRf64) {
    testsupport::ScratchDir dir;
    const std::string path = dir.file("long.wav");
    SampleFile file(FileFormat::Wav, 2, 24414, 50'000);
    ASSERT_TRUE(file.open(path));
    // These are 120000 bytes of data against a threshold of 50000, so the change of format comes
    // well before the end.
    writeFrames(file, 2, 20000, 3000);
    ASSERT_TRUE(file.close());
    const std::string soxi = commandOutput("soxi " + path + " 2>&1");
    EXPECT_NE(soxi.find("Channels       : 2"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("Sample Rate    : 24414"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("Precision      : 24-bit"), std::string::npos) << soxi;
    EXPECT_NE(soxi.find("20000 samples"), std::string::npos) << soxi;
    // soundfile's int32 samples also carry the 24 bits at the top, hence the shift by 8. Frame
    // 12345 starts 74070 bytes into the data, beyond the threshold, so the sample compared was
    // written after the format had to change.
    const std::string py =
        commandOutput("/usr/bin/python3 -c \"import soundfile as sf; d, r = sf.read('" + path +
                      "', dtype='int32'); print(r, d.shape[0], d.shape[1], sf.info('" + path +
                      "').format, d[12345, 1] >> 8)\" 2>&1");
    EXPECT_EQ(py, "24414 20000 2 RF64 " + std::to_string(value(12345, 1)) + "\n");
}

// A file that is still being written, copied now, is a valid file of what was written.
TEST(SampleFile, TheHeaderIsValidWhileTheFileGrows) {
    testsupport::ScratchDir dir;
    const std::string path = dir.file("growing.wav");
    SampleFile file(FileFormat::Wav, 4, 24414);
    ASSERT_TRUE(file.open(path));
    writeFrames(file, 4, 3000, 1000);
    // The copy is taken before close(), so nothing that close() writes can help it.
    std::filesystem::copy_file(path, dir.file("snapshot.wav"));
    const ReadBack r = readWithSndfile(dir.file("snapshot.wav"));
    EXPECT_EQ(r.info.frames, 3000);
    EXPECT_EQ(r.samples, frames(0, 3000, 4));
    file.close();
}

TEST(SampleFile, CsvHasAHeaderAndOneLinePerSample) {
    testsupport::ScratchDir dir;
    const std::string path = dir.file("capture.csv");
    SampleFile file(FileFormat::Csv, 3, 24414);
    ASSERT_TRUE(file.open(path));
    ASSERT_TRUE(file.write(frames(0, 2, 3)));
    // The second write brings frame 2 alone: the sample column has to continue from the first
    // write, not restart at 0.
    ASSERT_TRUE(file.write(frames(2, 1, 3)));
    ASSERT_TRUE(file.close());
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string expected = "sample,ch0,ch1,ch2\n";
    for (std::uint64_t f = 0; f < 3; ++f) {
        expected += std::to_string(f);
        for (unsigned c = 0; c < 3; ++c) {
            expected += "," + std::to_string(value(f, c));
        }
        expected += "\n";
    }
    EXPECT_EQ(text.str(), expected);
}

// A disk that fills up (here a file size limit, as a full disk fails a write): the write that
// does not fit fails with a message, and the file holds the frames written before it, with a
// header that says so.
TEST(SampleFile, AFullDiskLeavesAValidFileOfWhatFitted) {
    for (const FileFormat format : {FileFormat::Wav, FileFormat::Csv}) {
        testsupport::ScratchDir dir;
        const std::string path = dir.file(format == FileFormat::Wav ? "full.wav" : "full.csv");
        // The size limit and the ignored signal last for the life of a process, so they are set in
        // a child and leave the other tests alone.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default SIGXFSZ kills a process that writes past its limit. Ignored, it lets the
            // write fail with EFBIG, whose text is "File too large".
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{200'000, 200'000};
            setrlimit(RLIMIT_FSIZE, &limit);
            SampleFile file(format, 8, 24414);
            bool failed = !file.open(path);
            // The loop is bounded at 100,000 frames, so it ends and reports failure even if no
            // write is ever refused.
            for (std::uint64_t f = 0; f < 100'000 && !failed; f += 1000) {
                failed = !file.write(frames(f, 1000, 8));
            }
            // The message is taken before close(), which could otherwise affect it.
            const bool messageSaysWhy = file.error().find("File too large") != std::string::npos;
            file.close();
            // _exit skips the exit handlers and the stdio buffers inherited from the parent; the
            // exit code is all the parent gets.
            _exit(failed && messageSaysWhy ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the write past the limit did not fail with its reason";
        if (format == FileFormat::Wav) {
            const ReadBack r = readWithSndfile(path);
            // 8 blocks of 1000 frames (24,000 bytes each) fit in 200,000 bytes.
            EXPECT_EQ(r.info.frames, 8000);
            EXPECT_EQ(r.samples, frames(0, 8000, 8));
            // The size is 192,104 bytes. A ninth block would need 216,104, and the part of it that
            // did fit under the limit must not remain.
            EXPECT_EQ(std::filesystem::file_size(path), 104u + 8000 * 24);
        } else {
            std::ifstream in(path);
            std::string line;
            std::uint64_t lines = 0;
            std::string last;
            while (std::getline(in, line)) {
                ++lines;
                last = line;
            }
            EXPECT_GT(lines, 1u);
            // One line is the header and indices start at 0, so a file of 3 lines ends with index
            // 1.
            EXPECT_EQ(last.substr(0, last.find(',')), std::to_string(lines - 2));
            // An index and eight values make eight commas; a row cut short between values would
            // have fewer.
            EXPECT_EQ(std::count(last.begin(), last.end(), ','), 8);
        }
    }
}

TEST(Sidecar, CarriesTheExactRateTheRegisterAndEveryLoss) {
    record::RecordingInfo info;
    info.tool = "adcboard-record";
    info.toolVersion = "1.0";
    info.output = "capture.wav";
    info.format = "wav";
    info.sampleRateHz = 24414.0625;
    info.headerRateHz = 24414;
    info.register1 = 0xB0;
    info.channels = 8;
    info.startTimeUtc = "2026-12-14T08:00:00.000Z";
    info.samplesWritten = 48828;
    info.moduleSerial = "FT000001";
    info.endedBy = "seconds";
    // The third and fourth numbers come back below as bytesDiscarded and bytesMissing.
    info.losses.push_back({200, 12800, 2, 510, pipeline::LossCause::FrameBreak, 0});
    // An unknown number of missing bytes has to read as null, not as 0, which would claim that
    // nothing was lost.
    info.losses.push_back({900, 57600, 0, std::nullopt, pipeline::LossCause::HostOverflow, 0});
    const auto j = nlohmann::json::parse(record::sidecarJson(info));
    EXPECT_EQ(j["sampleRateHz"].get<double>(), 24414.0625);
    EXPECT_EQ(j["headerSampleRateHz"], 24414);
    EXPECT_EQ(j["register1"], 0xB0);
    EXPECT_EQ(j["channels"], 8);
    EXPECT_EQ(j["samplesWritten"], 48828);
    EXPECT_EQ(j["moduleSerial"], "FT000001");
    EXPECT_EQ(j["startTimeUtc"], "2026-12-14T08:00:00.000Z");
    EXPECT_EQ(j["toolVersion"], "1.0");
    EXPECT_TRUE(j["rawOutput"].is_null());
    ASSERT_EQ(j["losses"].size(), 2u);
    EXPECT_EQ(j["losses"][0]["sampleIndex"], 200);
    EXPECT_EQ(j["losses"][0]["bytesDiscarded"], 2);
    EXPECT_EQ(j["losses"][0]["bytesMissing"], 510);
    EXPECT_EQ(j["losses"][0]["cause"], "frame break");
    EXPECT_TRUE(j["losses"][1]["bytesMissing"].is_null());
    EXPECT_EQ(j["losses"][1]["cause"], "host ring overflow");
    // The exact rate survives the text: 24414.0625 is a binary fraction.
    EXPECT_NE(record::sidecarJson(info).find("24414.0625"), std::string::npos);
}

// The full scale the user gave: a number for every channel, an object of channels, or nothing.
TEST(Sidecar, CarriesTheFullScaleWhenGiven) {
    record::RecordingInfo info;
    // contains() is used because indexing a missing key would not tell it apart from a null one.
    EXPECT_FALSE(nlohmann::json::parse(record::sidecarJson(info)).contains("fullScaleVolts"));
    info.fullScale.every = 2.5;
    EXPECT_EQ(nlohmann::json::parse(record::sidecarJson(info))["fullScaleVolts"], 2.5);
    // The single value is cleared first, so that only the per-channel scales are set.
    info.fullScale = {};
    info.fullScale.channels = {{3, 10.0}, {0, 0.001}};
    const auto j = nlohmann::json::parse(record::sidecarJson(info))["fullScaleVolts"];
    // JSON objects compare by key, so the order in which channels were given does not matter.
    EXPECT_EQ(j, nlohmann::json({{"3", 10.0}, {"0", 0.001}}));
}

TEST(Sidecar, UtcTimeIsIso8601) {
    const std::string t = record::utcNow();
    // The length is asserted first because the checks below index into the text. 24 characters are
    // the date, T, the time to the millisecond and Z.
    ASSERT_EQ(t.size(), 24u) << t;
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t.back(), 'Z');
}

} // namespace
