// The recorder's command line: what it accepts, and the usage errors (exit status 2).
#include "record/commandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Each test hands the recorder's parser an argument list and checks what comes back: the parsed
// options, the exit status and the text written to either stream. The parse helper makes the call
// and gathers all of it into one value, so no test touches the real standard output or ends the
// process. Accepted lines are checked option by option. Refused ones sit in tables that pair the
// arguments with a piece of the message they must produce.
struct Parsed {
    std::optional<record::CommandLine> commandLine;
    // Starts at a value no test expects, so a refusal that forgot to set the status cannot pass
    // for success (0) or a usage error.
    int status = -1;
    std::string out;
    std::string err;
};

// Takes the arguments by value because the program name is inserted in front as argv[0]. The count
// passed on includes that name, and no null pointer follows the last argument, unlike in main.
Parsed parse(std::vector<const char*> args, const char* program = "adcboard-record") {
    args.insert(args.begin(), program);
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
                            "3", "--raw", "x.raw", "--format", "csv", "--quiet", "--no-realtime"});
    // ASSERT rather than EXPECT: the next line dereferences the optional, so an empty one has to
    // end the test here.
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
    EXPECT_FALSE(o.realtime);
}

TEST(CommandLine, DefaultsAreEightChannelsOfWavAt24414HzUntilStopped) {
    const Parsed p = parse({"-o", "x.wav"});
    ASSERT_TRUE(p.commandLine) << p.err;
    const record::RecordOptions& o = p.commandLine->options;
    EXPECT_EQ(o.channels, 8u);
    EXPECT_EQ(o.rateHz, 24414u);
    EXPECT_EQ(o.format, record::FileFormat::Wav);
    // Neither length is set, which is what "until stopped" means in the options.
    EXPECT_FALSE(o.seconds);
    EXPECT_FALSE(o.samples);
    EXPECT_TRUE(o.realtime);
}

TEST(CommandLine, HelpVersionAndListNeedNoOutput) {
    const Parsed help = parse({"--help"});
    // No command line together with status 0 means the work is already done; a usage error also
    // leaves it empty, and only the status tells the two apart.
    EXPECT_FALSE(help.commandLine);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--seconds"), std::string::npos);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    const Parsed version = parse({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("adcboard-record "), std::string::npos);
    const Parsed list = parse({"--list"});
    // Unlike help and version, a list request does come back as a command line, with a flag for
    // the caller to act on.
    ASSERT_TRUE(list.commandLine);
    EXPECT_TRUE(list.commandLine->list);
}

TEST(CommandLine, UsageErrorsExitWithTwoAndSayWhy) {
    struct Case {
        std::vector<const char*> args;
        const char* said;
    };
    // The lengths are judged at the default 24414 Hz: 1e15 s would be about 2.4e19 samples, more
    // than the 1.8e19 an unsigned 64-bit count holds, while 1e-9 s is far less than one sample.
    const Case cases[] = {
        {{}, "-o FILE"},
        {{"-o", "x.wav", "--rate", "44100"}, "32552, 24414"}, // lists the reachable rates
        {{"-o", "x.wav", "--channels", "0"}, "channels"},
        {{"-o", "x.wav", "--channels", "9"}, "channels"},
        {{"-o", "x.wav", "--format", "flac"}, "format"},
        {{"-o", "x.wav", "--seconds", "1", "--samples", "5"}, "excludes"},
        {{"-o", "x.wav", "--seconds", "-1"}, "seconds"},
        {{"-o", "x.wav", "--bogus"}, "bogus"},
        {{"-o", "x.wav", "--rate", "195312.6"}, "195312.6"},
        // Lengths that record nothing, never end, or overflow: usage errors, said briefly.
        {{"-o", "x.wav", "--seconds", "1e15"}, "--seconds 1e15"},
        {{"-o", "x.wav", "--seconds", "1e30"}, "--seconds 1e30"},
        {{"-o", "x.wav", "--seconds", "1e-9"}, "one sample"},
        {{"-o", "x.wav", "--seconds", "nan"}, "--seconds nan"},
        {{"-o", "x.wav", "--seconds", "inf"}, "--seconds inf"},
        {{"-o", "x.wav", "--seconds", "0"}, "--seconds 0"},
        {{"-o", "x.wav", "--seconds", "2s"}, "--seconds 2s"},
        {{"-o", "x.wav", "--samples", "0"}, "--samples 0"},
        {{"-o", "x.wav", "--samples", "-1"}, "--samples -1"},
        {{"-o", "x.wav", "--samples", "1e3"}, "--samples 1e3"},
        {{"-o", "x.wav", "--samples", "99999999999999999999"}, "whole number"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_FALSE(p.commandLine) << c.said;
        EXPECT_EQ(p.status, record::exitUsage) << c.said;
        EXPECT_NE(p.err.find(c.said), std::string::npos) << p.err;
        // The program's name first, and a line a person reads (not a 300-digit range).
        EXPECT_EQ(p.err.rfind("adcboard-record: ", 0), 0u) << p.err;
        EXPECT_LT(p.err.size(), 300u) << p.err;
    }
}

// The exact rates the sidecar states are taken as well as the whole numbers.
TEST(CommandLine, TakesTheExactRates) {
    // The fraction is dropped in the stored rate: 195312.5 and 195312 both give 195312. A near
    // miss such as 195312.6 is refused in the table above.
    for (const auto& [text, rate] :
         {std::pair{"195312.5", 195312u}, std::pair{"24414.0625", 24414u},
          std::pair{"48828.125", 48828u}, std::pair{"195312", 195312u}}) {
        const Parsed p = parse({"-o", "x.wav", "--rate", text});
        ASSERT_TRUE(p.commandLine) << text << ": " << p.err;
        EXPECT_EQ(p.commandLine->options.rateHz, rate) << text;
    }
}

// The full scale for the sidecar: one value for every channel, or per channel; anything that
// is not a plausible voltage, or names a channel not recorded or one twice, is refused.
TEST(CommandLine, FullScaleIsVoltsForEveryChannelOrPerChannel) {
    const Parsed every = parse({"-o", "x.wav", "--full-scale", "2.5"});
    ASSERT_TRUE(every.commandLine) << every.err;
    // Channel 7 is the last of the default eight, so a single value has to reach them all.
    EXPECT_EQ(every.commandLine->options.fullScale.of(7), 2.5);
    // Channels are named out of order, and 3 is the highest that four channels allow.
    const Parsed some = parse({"-o", "x.wav", "--channels", "4", "--full-scale", "3:10,0:1e-3"});
    ASSERT_TRUE(some.commandLine) << some.err;
    const auto& fs = some.commandLine->options.fullScale;
    EXPECT_EQ(fs.of(3), 10.0);
    EXPECT_EQ(fs.of(0), 1e-3);
    // A channel left out of the list has no full scale; it takes none from its neighbours.
    EXPECT_FALSE(fs.of(1));
    EXPECT_TRUE(parse({"-o", "x.wav"}).commandLine->options.fullScale.empty());
    struct Case {
        std::vector<const char*> args;
        const char* said;
    };
    // 1e400 is too large for a double and 1e5 is merely above the range, yet both get the range
    // message. The channel limit follows --channels: 0 to 7 by default, 0 to 1 with two channels.
    const Case cases[] = {
        {{"--full-scale", "0"}, "1e-09 to 10000"},
        {{"--full-scale", "-1"}, "1e-09 to 10000"},
        {{"--full-scale", "nan"}, "1e-09 to 10000"},
        {{"--full-scale", "inf"}, "1e-09 to 10000"},
        {{"--full-scale", "1e400"}, "1e-09 to 10000"},
        {{"--full-scale", "1e5"}, "1e-09 to 10000"},
        {{"--full-scale", "x"}, ": x"},
        {{"--full-scale", ""}, "--full-scale"},
        {{"--full-scale", " 1"}, "1e-09 to 10000"},
        {{"--full-scale", "8:1"}, "channel 8; the recording holds channels 0 to 7"},
        {{"--channels", "2", "--full-scale", "2:1"}, "channels 0 to 1 (--channels 2)"},
        {{"--full-scale", "0:1,0:2"}, "channel 0 is named twice"},
        {{"--full-scale", "0:1,x"}, "CH:VOLTS"},
        {{"--full-scale", "1:"}, "channel 1"},
        {{"--full-scale", "-1:2"}, "CH:VOLTS"},
    };
    for (const Case& c : cases) {
        // Every row gets a valid output first, so the full scale is the only thing left to refuse.
        std::vector<const char*> args = {"-o", "x.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Parsed p = parse(args);
        EXPECT_FALSE(p.commandLine) << c.said;
        EXPECT_EQ(p.status, record::exitUsage) << c.said;
        EXPECT_NE(p.err.find(c.said), std::string::npos) << p.err;
        // rfind from position 0 can match only at the very start, which makes this a "begins with"
        // check: the option must come straight after the program's name.
        EXPECT_EQ(p.err.rfind("adcboard-record: --full-scale", 0), 0u) << p.err;
    }
}

// The name the user typed, without a build folder; usage before the exit statuses.
TEST(CommandLine, HelpNamesTheProgramAsTypedAndShowsUsageFirst) {
    const Parsed help = parse({"--help"}, "./build/dev/adcboard-record-sim");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: adcboard-record-sim"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("./build"), std::string::npos) << help.out;
    // If "Usage" were missing, find would give npos, the largest value, and the comparison would
    // fail.
    EXPECT_LT(help.out.find("Usage"), help.out.find("Exit status")) << help.out;
    // The output is missing here too, so only the prefix is checked, whichever error is reported.
    const Parsed error = parse({"--seconds", "-1"}, "/usr/bin/adcboard-record-sim");
    EXPECT_EQ(error.err.rfind("adcboard-record-sim: ", 0), 0u) << error.err;
}

} // namespace
