// The recorder's command line: what it accepts, and the usage errors (exit status 2).
#include "record/commandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Parsed {
    std::optional<record::CommandLine> commandLine;
    int status = -1;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "adcboard-record");
    std::ostringstream out;
    std::ostringstream err;
    Parsed p;
    p.commandLine =
        record::parseCommandLine(static_cast<int>(args.size()), args.data(), out, err, p.status);
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(CommandLine, TakesEveryOption) {
    const Parsed p = parse({"-o", "x.csv", "--samples", "1000", "--rate", "48828", "--channels",
                            "3", "--raw", "x.raw", "--format", "csv", "--quiet"});
    ASSERT_TRUE(p.commandLine) << p.err;
    const record::RecordOptions& o = p.commandLine->options;
    EXPECT_EQ(o.output, "x.csv");
    EXPECT_EQ(o.samples, 1000u);
    EXPECT_FALSE(o.seconds);
    EXPECT_EQ(o.rateHz, 48828u);
    EXPECT_EQ(o.channels, 3u);
    EXPECT_EQ(o.raw, "x.raw");
    EXPECT_EQ(o.format, record::FileFormat::Csv);
    EXPECT_TRUE(o.quiet);
}

TEST(CommandLine, DefaultsAreEightChannelsOfWavAt24414HzUntilStopped) {
    const Parsed p = parse({"-o", "x.wav"});
    ASSERT_TRUE(p.commandLine) << p.err;
    const record::RecordOptions& o = p.commandLine->options;
    EXPECT_EQ(o.channels, 8u);
    EXPECT_EQ(o.rateHz, 24414u);
    EXPECT_EQ(o.format, record::FileFormat::Wav);
    EXPECT_FALSE(o.seconds);
    EXPECT_FALSE(o.samples);
}

TEST(CommandLine, HelpVersionAndListNeedNoOutput) {
    const Parsed help = parse({"--help"});
    EXPECT_FALSE(help.commandLine);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--seconds"), std::string::npos);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    const Parsed version = parse({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("adcboard-record "), std::string::npos);
    const Parsed list = parse({"--list"});
    ASSERT_TRUE(list.commandLine);
    EXPECT_TRUE(list.commandLine->list);
}

TEST(CommandLine, UsageErrorsExitWithTwoAndSayWhy) {
    struct Case {
        std::vector<const char*> args;
        const char* said;
    };
    const Case cases[] = {
        {{}, "-o FILE"},
        {{"-o", "x.wav", "--rate", "44100"}, "32552, 24414"}, // lists the reachable rates
        {{"-o", "x.wav", "--channels", "0"}, "channels"},
        {{"-o", "x.wav", "--channels", "9"}, "channels"},
        {{"-o", "x.wav", "--format", "flac"}, "format"},
        {{"-o", "x.wav", "--seconds", "1", "--samples", "5"}, "excludes"},
        {{"-o", "x.wav", "--seconds", "-1"}, "seconds"},
        {{"-o", "x.wav", "--bogus"}, "bogus"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_FALSE(p.commandLine);
        EXPECT_EQ(p.status, record::exitUsage);
        EXPECT_NE(p.err.find(c.said), std::string::npos) << p.err;
    }
}

} // namespace
