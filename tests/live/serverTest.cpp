// The live bench's server rules (record requests, view settings, the token and the host) and
// its live view, without a module: a bench double answers for the stream, the sample tap is fed
// directly.
#include "live/server.h"
#include "jsonText.h"
#include "live/liveView.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class Folder {
public:
    Folder() {
        path_ = fs::temp_directory_path() /
                ("liveServerTest-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void touch(const std::string& name) const { std::ofstream(path_ / name) << "x"; }

private:
    fs::path path_;
};

std::string errorOf(const std::variant<live::RecordRequest, std::string>& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string();
}

TEST(RecordRequest, RefusesNamesOutsideTheFolderAndBadFields) {
    Folder folder;
    folder.touch("taken.wav");
    folder.touch("sidecarOnly.wav.json");
    fs::create_directory(folder.path() / "dir.wav");
    fs::create_symlink("/tmp/elsewhere.wav", folder.path() / "link.wav");
    // A file with a second name (a hard link): replacing it in place would rewrite that file
    // wherever its other name is.
    folder.touch("outside.dat");
    fs::create_hard_link(folder.path() / "outside.dat", folder.path() / "shared.wav");
    struct Case {
        const char* body;
        const char* inProgress;
        const char* errorPart; // empty: accepted
    };
    const Case cases[] = {
        {R"({"output":"ok.wav"})", "", ""},
        {R"({"output":"ok.wav","seconds":1.5,"format":"rf64"})", "", ""},
        {R"({"output":"ok.csv","samples":10,"format":"csv"})", "", ""},
        {R"({"output":"taken.wav","overwrite":true})", "", ""},
        {R"({"output":"é.wav"})", "", ""},
        {R"({"output":"../x.wav"})", "", "bare file name"},
        {R"({"output":"/tmp/x.wav"})", "", "bare file name"},
        {R"({"output":"a/b.wav"})", "", "bare file name"},
        {R"({"output":"a\\b.wav"})", "", "bare file name"},
        {R"({"output":".."})", "", "not .."},
        {R"({"output":".hidden"})", "", "start with '.'"},
        {R"({"output":""})", "", "empty"},
        {R"({"output":"a\u0001.wav"})", "", "control character"},
        {R"({"output":"a\u0085.wav"})", "", "control character"},        // C1 (next line)
        {R"({"output":"\u202egnp.wav"})", "", "control character"},      // right-to-left override
        {R"({"output":"a\u2066b\u2069.wav"})", "", "control character"}, // bidi isolates
        {R"({"output":"a\u061cb.wav"})", "", "control character"},       // Arabic letter mark
        {R"({"output":"a\u2028b.wav"})", "", "control character"},       // line separator
        {R"({"output":"\ufeffx.wav"})", "", "invisible character"},      // zero-width no-break
        {R"({"output":"x\u200b.wav"})", "", "invisible character"},      // zero-width space
        {R"({"output":"x\u2060y.wav"})", "", "invisible character"},     // word joiner
        {R"({"output":"x\u00ady.wav"})", "", "invisible character"},     // soft hyphen
        {R"({"output":"\u00e9\u4e2d\ud83d\ude00.wav"})", "", ""},        // é, 中, an emoji: fine
        // What Windows refuses in a name, or opens as a device: refused on every system.
        {R"({"output":"a?.wav"})", "", "must not hold any of"},
        {R"({"output":"a*.wav"})", "", "must not hold any of"},
        {R"({"output":"a<b>.wav"})", "", "must not hold any of"},
        {R"({"output":"a|b.wav"})", "", "must not hold any of"},
        {R"({"output":"a\"b.wav"})", "", "must not hold any of"},
        {R"({"output":"CON"})", "", "must not be CON"},
        {R"({"output":"nul.wav"})", "", "must not be NUL"},
        {R"({"output":"Aux .tar.csv"})", "", "must not be AUX"},
        {R"({"output":"com1.wav"})", "", "must not be COM1"},
        {R"({"output":"LPT9"})", "", "must not be LPT9"},
        {R"({"output":"COM\u00b9.wav"})", "", "takes for a device"},
        {R"({"output":"conout$.wav"})", "", "must not be CONOUT$"},
        {R"({"output":"console.wav"})", "", ""},
        {R"({"output":"COM10.wav"})", "", ""},
        {R"({"output":"nul-run.wav"})", "", ""},
        {R"({"output":"my.con.wav"})", "", ""},
        {R"({"output":"x.wav "})", "", "end with a space or '.'"},
        {R"({"output":"x.wav."})", "", "end with a space or '.'"},
        {R"({"output":"taken.wav"})", "", "exists"},
        {R"({"output":"sidecarOnly.wav"})", "", "exists"},
        {R"({"output":"dir.wav","overwrite":true})", "", "not a regular file"},
        {R"({"output":"link.wav","overwrite":true})", "", "not a regular file"},
        {R"({"output":"link.wav"})", "", "exists"},
        {R"({"output":"shared.wav","overwrite":true})", "", "other names"},
        {R"({"output":"run.wav","overwrite":true})", "run.wav", "recording in progress"},
        {R"({"output":"run.wav.json","overwrite":true})", "run.wav", "recording in progress"},
        {R"({"output":"run"})", "run.json", "recording in progress"},
        {R"({"output":"x.wav","seconds":1,"samples":2})", "", "not both"},
        {R"({"output":"x.wav","seconds":"1"})", "", "\"seconds\""},
        {R"({"output":"x.wav","seconds":0})", "", "\"seconds\""},
        {R"({"output":"x.wav","seconds":-1})", "", "\"seconds\""},
        {R"({"output":"x.wav","seconds":1e300})", "", "\"seconds\""},
        {R"({"output":"x.wav","samples":-5})", "", "\"samples\""},
        {R"({"output":"x.wav","samples":2.5})", "", "\"samples\""},
        {R"({"output":"x.wav","format":"mp3"})", "", "\"format\""},
        {R"({"output":"x.wav","overwrite":"yes"})", "", "\"overwrite\""},
        {R"({"output":"x.wav","path":"/etc"})", "", "unknown field"},
        {R"({"output":5})", "", "\"output\""},
        {R"(["output"])", "", "JSON object"},
        {R"({"output":"x.wav")", "", "not JSON"},
        {"", "", "not JSON"},
        {"{\"output\":\"\xff\xfe.wav\"}", "", "not JSON"},
    };
    for (const Case& c : cases) {
        const auto r = live::parseRecordRequest(c.body, folder.path(), c.inProgress);
        const std::string error = errorOf(r);
        if (std::string(c.errorPart).empty()) {
            EXPECT_EQ(error, "") << c.body;
            if (const auto* ok = std::get_if<live::RecordRequest>(&r)) {
                EXPECT_EQ(ok->path.parent_path(), folder.path()) << c.body;
            }
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos)
                << c.body << " gave: " << (error.empty() ? "accepted" : error);
        }
    }
    // Nothing was created by the checks.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 6);
}

TEST(ViewRequest, TakesTheSettingsThePageOffers) {
    const live::ViewSettings current;
    bool reset = false;
    auto r = live::parseViewRequest(
        R"({"fft_size":16384,"window":"hann","averaging":8,"trigger_channel":null,"reset":true})",
        current, 8, reset);
    ASSERT_TRUE(std::holds_alternative<live::ViewSettings>(r));
    const auto& s = std::get<live::ViewSettings>(r);
    bool scopeReset = true;
    const auto scope = live::parseViewRequest(
        R"({"scope_ms":500,"trigger_level":-0.25,"trigger_slope":"falling","pre_trigger_percent":50})",
        current, 8, scopeReset);
    ASSERT_TRUE(std::holds_alternative<live::ViewSettings>(scope));
    const auto& sc = std::get<live::ViewSettings>(scope);
    EXPECT_EQ(sc.scopeMs, 500);
    EXPECT_EQ(sc.triggerLevel, -0.25);
    EXPECT_TRUE(sc.triggerFalling);
    EXPECT_EQ(sc.preTriggerPercent, 50);
    EXPECT_EQ(sc.triggerChannel, current.triggerChannel); // what is not said stays
    EXPECT_FALSE(scopeReset);
    EXPECT_EQ(s.fftSize, 16384U);
    EXPECT_EQ(s.window, analyse::WindowKind::Hann);
    EXPECT_EQ(s.averaging, 8U);
    EXPECT_FALSE(s.triggerChannel);
    EXPECT_TRUE(reset);
    for (const char* bad : {R"({"fft_size":1000})",
                            R"({"fft_size":131072})",
                            R"({"fft_size":"4096"})",
                            R"({"window":"kaiser"})",
                            R"({"averaging":0})",
                            R"({"averaging":1001})",
                            R"({"trigger_channel":8})",
                            R"({"trigger_channel":-1})",
                            R"({"zoom":2})",
                            R"({"scope_ms":0.5})",
                            R"({"scope_ms":1001})",
                            R"({"scope_ms":"20"})",
                            R"({"trigger_level":1.01})",
                            R"({"trigger_level":-2})",
                            R"({"trigger_level":null})",
                            R"({"trigger_slope":"up"})",
                            R"({"trigger_slope":1})",
                            R"({"pre_trigger_percent":-1})",
                            R"({"pre_trigger_percent":100.5})",
                            R"({"pre_trigger_percent":true})",
                            R"(nonsense)"}) {
        EXPECT_TRUE(
            std::holds_alternative<std::string>(live::parseViewRequest(bad, current, 8, reset)))
            << bad;
    }
}

TEST(Loopback, OnlyLoopbackAddressesAndNames) {
    for (const char* yes : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) {
        EXPECT_TRUE(live::isLoopback(yes)) << yes;
    }
    for (const char* no : {"0.0.0.0", "192.168.1.2", "127.0.0.1.evil.example", "::", "",
                           "128.0.0.1", "127.0.0.256"}) {
        EXPECT_FALSE(live::isLoopback(no)) << no;
    }
}

// A stream of frames: a sine on channel 0, silence elsewhere.
std::vector<std::int32_t> sineFrames(unsigned channels, std::size_t frames, double hz, double rate,
                                     double dbfs, std::uint64_t first = 0) {
    std::vector<std::int32_t> out(channels * frames, 0);
    const double amplitude = std::pow(10.0, dbfs / 20.0) * 8388607.0;
    for (std::size_t i = 0; i < frames; ++i) {
        out[i * channels] = static_cast<std::int32_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz *
                                             static_cast<double>(first + i) / rate)));
    }
    return out;
}

TEST(LiveView, FiguresOfTheLatestSamplesInTheAnalysersSchema) {
    const double rate = 24414.0625;
    pipeline::SampleTap tap(4, 65536);
    live::LiveView view(rate, 4, tap, 10, 0); // the latest samples measured at once
    EXPECT_FALSE(view.update());              // no samples yet: no spectrum
    EXPECT_TRUE(parsedOrNull(view.figures()).is_null());
    const auto frames = sineFrames(4, 10000, 1000.0, rate, -6.0);
    tap.frames(0, frames);
    tap.loss({1234, 5678, 64, std::uint64_t{128}, pipeline::LossCause::FrameBreak, 0});
    // A read that failed and lost nothing: not a loss of the stream.
    tap.loss({2000, 9000, 0, std::nullopt, pipeline::LossCause::ReadError, 4});
    ASSERT_TRUE(view.update());
    const nlohmann::json f = parsedOrNull(view.figures());
    EXPECT_EQ(f["fft_size"], 8192);
    EXPECT_EQ(f["sample_rate_from"], "stream"); // no file header in a live stream
    EXPECT_EQ(f["channels"].size(), 4U);
    EXPECT_NEAR(f["channels"][0]["fundamental_hz"].get<double>(), 1000.0, 0.01);
    EXPECT_NEAR(f["channels"][0]["fundamental_dbfs"].get<double>(), -6.0, 0.01);
    EXPECT_TRUE(f["channels"][1]["fundamental_hz"].is_null());
    EXPECT_TRUE(f.contains("crosstalk_db"));

    const nlohmann::json u = nlohmann::json::parse(*view.latest().text);
    EXPECT_NEAR(u["levels"][0]["peak_dbfs"].get<double>(), -6.0, 0.01);
    EXPECT_NEAR(u["levels"][0]["rms_dbfs"].get<double>(), -6.0, 0.02); // a sine's RMS, in dBFS
    EXPECT_TRUE(u["levels"][1]["rms_dbfs"].is_null());
    ASSERT_EQ(u["losses"].size(), 1U);
    EXPECT_EQ(u["losses"][0]["sample_index"], 1234);
    EXPECT_EQ(view.lossCount(), 1U);
    EXPECT_EQ(u["spectrum"]["traces"].size(), 4U);
    EXPECT_LE(u["spectrum"]["traces"][0].size(), live::spectrumPoints);
    EXPECT_GT(u["spectrum"]["traces"][0].size(), live::spectrumPoints / 2);
    // The scope's trigger point is a rising zero crossing of channel 0.
    ASSERT_TRUE(u["scope"]["triggered"].get<bool>());
    const auto& trace = u["scope"]["traces"][0];
    const auto pre = u["scope"]["pre_trigger"].get<std::size_t>();
    ASSERT_GT(pre, 0U);
    EXPECT_LT(trace[pre - 1].get<int>(), 0);
    EXPECT_GE(trace[pre].get<int>(), 0);

    // Full scale: the meter says it clips; the losses were said once.
    tap.frames(10000, std::vector<std::int32_t>(4 * 100, 8388607));
    view.update();
    const nlohmann::json clipped = nlohmann::json::parse(*view.latest().text);
    EXPECT_EQ(clipped["levels"][0]["clipped"], 100);
    EXPECT_TRUE(clipped["losses"].empty());
}

// The scope against the samples it was fed: channel 0 a 1000 Hz tone at -6 dBFS to trigger on,
// channel 1 a cycle of codes from both ends of the 24-bit range and small ones, channel 2 a
// small wobble with one spike. Frame f of the stream is frame f of the view's history.
TEST(LiveView, TheScopeShowsTheWindowAroundTheLatestCrossingSampleForSample) {
    const double rate = 24414.0625;
    const std::size_t frames = 40000;
    const std::int32_t codes[] = {0x7FFFFF, -0x800000, 3, -3, 0, 1, -1, 0x123456, -0x7FFFFF};
    const std::size_t spikeAt = 35000;
    std::vector<std::vector<std::int32_t>> src(3, std::vector<std::int32_t>(frames));
    std::vector<std::int32_t> stream;
    for (std::size_t f = 0; f < frames; ++f) {
        src[0][f] = static_cast<std::int32_t>(
            std::lround(0.5 * 8388607.0 *
                        std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(f) / rate)));
        src[1][f] = codes[f % std::size(codes)];
        src[2][f] = f == spikeAt ? 5000000 : static_cast<std::int32_t>(f * 7919 % 201) - 100;
        for (unsigned c = 0; c < 3; ++c) {
            stream.push_back(src[c][f]);
        }
    }
    struct Case {
        double ms;
        double level; // full scale
        bool falling;
        double prePercent;
        bool triggers;
    };
    const Case cases[] = {
        {20, 0, false, 10, true},     {20, 0.3, false, 50, true},
        {20, -0.3, true, 50, true},   {20, 0.49, true, 0, true},
        {20, 0.25, true, 100, true},  {1, 0.1, false, 10, true},
        {1000, 0.2, false, 10, true}, {1000, -0.45, true, 90, true},
        {20, 0.6, false, 10, false}, // above the tone's peak: free-running
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.ms << " ms, level " << c.level << (c.falling ? " falling" : " rising")
                     << ", pre " << c.prePercent << "%");
        pipeline::SampleTap tap(3, 65536);
        live::LiveView view(rate, 3, tap, 10, 0);
        live::ViewSettings s;
        s.fftSize = 1024;
        s.scopeMs = c.ms;
        s.triggerLevel = c.level;
        s.triggerFalling = c.falling;
        s.preTriggerPercent = c.prePercent;
        view.setSettings(s);
        tap.frames(0, stream);
        view.update();
        const nlohmann::json u = nlohmann::json::parse(*view.latest().text);
        const nlohmann::json& scope = u["scope"];
        ASSERT_TRUE(scope.is_object());
        EXPECT_EQ(u["settings"]["scope_ms"], c.ms);
        EXPECT_EQ(u["settings"]["trigger_slope"], c.falling ? "falling" : "rising");
        const auto n = scope["samples"].get<std::size_t>();
        const auto first = scope["first_sample"].get<std::size_t>();
        const auto pre = scope["pre_trigger"].get<std::size_t>();
        EXPECT_EQ(n, static_cast<std::size_t>(std::lround(c.ms * rate / 1000)));
        EXPECT_NEAR(static_cast<double>(pre), static_cast<double>(n) * c.prePercent / 100, 1.0);
        EXPECT_LT(pre, n);
        ASSERT_LE(first + n, frames);
        EXPECT_EQ(scope["scale"].get<double>() * 8388608, 1.0);
        ASSERT_EQ(scope["triggered"].get<bool>(), c.triggers);
        const double level = c.level * 8388608;
        const auto crosses = [&](std::size_t f) {
            return c.falling ? src[0][f - 1] > level && src[0][f] <= level
                             : src[0][f - 1] < level && src[0][f] >= level;
        };
        if (c.triggers) {
            // The crossing lands at the pre-trigger place, and it is the latest with a whole
            // window after it.
            EXPECT_TRUE(crosses(first + pre));
            for (std::size_t f = first + pre + 1; f <= frames - n + pre; ++f) {
                EXPECT_FALSE(crosses(f)) << "a later crossing at " << f;
            }
        } else {
            EXPECT_EQ(first + n, frames); // the latest samples
        }
        const auto group = scope["samples_per_group"].get<std::size_t>();
        EXPECT_EQ(group == 1, n <= live::scopePoints);
        for (unsigned ch = 0; ch < 3; ++ch) {
            const auto trace = scope["traces"][ch].get<std::vector<std::int64_t>>();
            if (group == 1) {
                // Every sample of the window, to the code.
                ASSERT_EQ(trace.size(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(trace[i], src[ch][first + i]) << "channel " << ch << ", point " << i;
                }
                continue;
            }
            // Each group as its lowest and highest code, whatever lies between.
            ASSERT_LE(trace.size(), live::scopePoints);
            ASSERT_EQ(trace.size(), 2 * ((n + group - 1) / group));
            for (std::size_t g = 0; g * group < n; ++g) {
                const auto from = src[ch].begin() + static_cast<std::ptrdiff_t>(first + g * group);
                const auto to = src[ch].begin() +
                                static_cast<std::ptrdiff_t>(first + std::min((g + 1) * group, n));
                const auto [low, high] = std::minmax_element(from, to);
                EXPECT_EQ(std::min(trace[2 * g], trace[2 * g + 1]), *low) << "channel " << ch;
                EXPECT_EQ(std::max(trace[2 * g], trace[2 * g + 1]), *high) << "channel " << ch;
            }
            if (ch == 2 && first <= spikeAt && spikeAt < first + n) {
                EXPECT_EQ(*std::max_element(trace.begin(), trace.end()), 5000000);
            }
        }
    }
}

// One channel's view with 1024-point spectra, fed a -1 dBFS tone of 1000 Hz from frame 0 on.
struct ToneView {
    explicit ToneView(unsigned averaging) {
        live::ViewSettings s;
        s.fftSize = 1024;
        s.averaging = averaging;
        view.setSettings(s);
    }
    void push(std::uint64_t frames) {
        tap.frames(at, sineFrames(1, frames, 1000.0, rate, -1.0, at));
        at += frames;
    }
    nlohmann::json latest() const { return nlohmann::json::parse(*view.latest().text); }

    static constexpr double rate = 24414.0625;
    pipeline::SampleTap tap{1, 65536};
    live::LiveView view{rate, 1, tap, 10, 0}; // the latest samples measured at once
    std::uint64_t at = 0;
};

TEST(LiveView, AveragingCountsUpToItsSettingAndResets) {
    ToneView v(3);
    const auto averaged = [&] {
        v.push(1024);
        v.view.update();
        return v.latest()["spectrum"]["averaged"].get<int>();
    };
    EXPECT_EQ(averaged(), 1);
    EXPECT_EQ(averaged(), 2);
    EXPECT_EQ(averaged(), 3);
    EXPECT_EQ(averaged(), 3);
    v.view.resetAveraging();
    EXPECT_EQ(averaged(), 1);
}

// The record measured ends 600 ms before the latest samples, when the time check has had its
// half-second window to begin weighing a gap in it: a gap it flags that late is never measured.
TEST(LiveView, TheRecordMeasuredWaitsUntilAGapInItWouldHaveBeenSeen) {
    const double rate = 24414.0625;
    pipeline::SampleTap tap(1, 65536);
    live::LiveView view(rate, 1, tap);
    live::ViewSettings s;
    s.fftSize = 1024;
    view.setSettings(s);
    const auto lag = static_cast<std::uint64_t>(std::ceil(rate * live::figuresLagMs / 1000.0));
    std::uint64_t at = 0;
    const auto push = [&](std::uint64_t frames) {
        tap.frames(at, sineFrames(1, frames, 1000.0, rate, -1.0, at));
        at += frames;
    };
    push(1024 + lag - 1);
    EXPECT_FALSE(view.update());
    EXPECT_EQ(view.figuresWithheld(), "the record of 1024 samples is still being taken");
    push(1);
    ASSERT_TRUE(view.update());
    EXPECT_EQ(parsedOrNull(view.figures())["first_frame"], 0);
    // A gap at frame 40000 that the check flags half a second later: every record measured
    // until then ends before it.
    push(40000 - at);
    for (std::uint64_t flagged = 40000 + static_cast<std::uint64_t>(rate / 2); at < flagged;) {
        push(std::min<std::uint64_t>(1000, flagged - at));
        ASSERT_TRUE(view.update());
        EXPECT_LE(parsedOrNull(view.figures())["first_frame"].get<std::uint64_t>() + 1024, 40000U)
            << at;
    }
    tap.checking(true);
    push(1000);
    EXPECT_FALSE(view.update());
    // A larger record than the stream has given: no figures of the smaller one.
    tap.checking(false);
    s.fftSize = 65536;
    view.setSettings(s);
    EXPECT_FALSE(view.update());
    EXPECT_TRUE(parsedOrNull(view.figures()).is_null());
    EXPECT_EQ(view.figuresWithheld(), "the record of 65536 samples is still being taken");
}

// Figures only of a record that is whole: not across a loss of the stream, samples the view
// missed, or stream the pipeline is still checking; the spectrum is still shown, the update
// says why, and the withheld records stay out of the mean.
TEST(LiveView, FiguresOnlyOfRecordsWithNoLossInThem) {
    ToneView v(100);
    live::LiveView& view = v.view;
    pipeline::SampleTap& tap = v.tap;
    std::uint64_t& at = v.at;
    const auto push = [&](std::uint64_t frames) { v.push(frames); };
    const auto latest = [&] { return v.latest(); };

    push(2048);
    ASSERT_TRUE(view.update());
    EXPECT_EQ(parsedOrNull(view.figures())["first_frame"], 1024);
    EXPECT_TRUE(view.figuresWithheld().empty());

    // A loss somewhere in samples 2500 to 2600 (a step of the clock around a break).
    pipeline::LossEvent loss{2550, 163200, 0, std::uint64_t{640}, pipeline::LossCause::FrameBreak,
                             0};
    loss.measuredOver = pipeline::SampleRange{2500, 2600};
    tap.loss(loss);
    push(1024); // the record holds frames 2048 to 3071
    EXPECT_FALSE(view.update());
    EXPECT_TRUE(parsedOrNull(view.figures()).is_null());
    EXPECT_EQ(view.figuresWithheld(), "the latest record spans the loss at sample 2500");
    nlohmann::json u = latest();
    EXPECT_TRUE(u["figures"].is_null());
    EXPECT_EQ(u["figures_withheld"], view.figuresWithheld());
    EXPECT_EQ(u["losses"].size(), 1U);
    ASSERT_TRUE(u.contains("spectrum"));
    EXPECT_EQ(u["spectrum"]["averaged"], 1);

    push(552); // frames 2600 to 3623: the last frame the loss may touch is in it
    EXPECT_FALSE(view.update());
    push(1); // frames 2601 to 3624: past it
    ASSERT_TRUE(view.update());
    EXPECT_EQ(parsedOrNull(view.figures())["first_frame"], 2601);
    EXPECT_EQ(latest()["spectrum"]["averaged"], 2); // the withheld records did not join the mean
    EXPECT_FALSE(latest().contains("figures_withheld"));

    // The pipeline is still deciding whether frames it handed on lost some before them.
    tap.checking(true);
    push(1024);
    EXPECT_FALSE(view.update());
    EXPECT_NE(view.figuresWithheld().find("still deciding"), std::string::npos);
    tap.checking(false);
    ASSERT_TRUE(view.update());
    EXPECT_NEAR(parsedOrNull(view.figures())["channels"][0]["fundamental_dbfs"].get<double>(), -1.0,
                0.01);

    // Frames the view was not given: the record over the jump is not measured.
    at += 300;
    push(512);
    EXPECT_FALSE(view.update());
    EXPECT_NE(view.figuresWithheld().find("missed samples"), std::string::npos);
    push(1024);
    ASSERT_TRUE(view.update());
    EXPECT_EQ(parsedOrNull(view.figures())["first_frame"], at - 1024);

    // A loss said after records it damaged had joined the mean: the mean starts again.
    push(1024);
    ASSERT_TRUE(view.update());
    EXPECT_GE(latest()["spectrum"]["averaged"].get<int>(), 2);
    tap.loss({at - 512, 0, 0, std::uint64_t{64}, pipeline::LossCause::TimeDeficit, 0});
    push(2048);
    ASSERT_TRUE(view.update());
    EXPECT_EQ(latest()["spectrum"]["averaged"], 1);
}

// The server over loopback with a bench double.
class FakeBench : public live::BenchControl {
public:
    nlohmann::json status() override { return {{"rate_hz", 24414.0625}, {"channels", 1}}; }
    std::optional<live::Refusal> startRecording(const live::RecordRequest& r) override {
        started = r.name;
        return std::nullopt;
    }
    nlohmann::json stopRecording() override { return nullptr; }
    std::string recordingName() override { return started; }
    live::LiveView& view() override { return *liveView; }
    std::string started;
    live::LiveView* liveView = nullptr;
};

class Served {
public:
    explicit Served(std::string token, live::ServerLimits limits = {})
        : tap(1, 1024), view(24414.0625, 1, tap),
          server(bench, fs::temp_directory_path(), std::move(token), limits) {
        bench.liveView = &view;
        std::string error;
        if (!server.bind("127.0.0.1", 0, error)) {
            throw std::runtime_error(error);
        }
        thread = std::thread([this] { server.serve(); });
        view.start();
    }
    ~Served() {
        view.stop();
        server.stop();
        thread.join();
    }
    httplib::Client client() const { return httplib::Client("127.0.0.1", server.port()); }

    FakeBench bench;
    pipeline::SampleTap tap;
    live::LiveView view;
    live::LiveServer server;
    std::thread thread;
};

// One request written to the server as it stands, the answer read whole (the server closes
// each connection after its answer); empty when none came within `seconds`.
std::string exchange(int port, const std::string& request, int seconds = 5) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        return {};
    }
    const timeval wait{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

int statusOf(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(LiveServer, ATokenIsNeededOnEveryApiRequestWhenOneIsSet) {
    Served s("0123456789abcdef");
    auto c = s.client();
    for (const char* path : {"/api/status", "/api/figures", "/api/events", "/api/view"}) {
        const auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 403) << path;
    }
    EXPECT_EQ(c.Get("/api/status?token=0123456789abcdeX")->status, 403);
    EXPECT_EQ(c.Get("/api/status?token=0123456789abcde")->status, 403);
    EXPECT_EQ(c.Get("/api/status", {{"X-Adcboard-Token", "0123456789abcdeX"}})->status, 403);
    EXPECT_EQ(c.Post("/api/record", R"({"output":"x.wav"})", "application/json")->status, 403);
    // A cookie is no way in: any other server of the host would see it.
    EXPECT_EQ(c.Get("/api/status", {{"Cookie", "adcboard-token=0123456789abcdef"}})->status, 403);
    EXPECT_TRUE(s.bench.started.empty());
    EXPECT_EQ(c.Get("/api/status?token=0123456789abcdef")->status, 200);
    EXPECT_EQ(c.Get("/api/status", {{"X-Adcboard-Token", "0123456789abcdef"}})->status, 200);
    EXPECT_EQ(c.Post("/api/record", {{"X-Adcboard-Token", "0123456789abcdef"}},
                     R"({"output":"x.wav"})", "application/json")
                  ->status,
              200);
    EXPECT_EQ(s.bench.started, "x.wav");
    // The page and its files hold nothing of the bench: they load without it, and the page
    // sends the token it finds in its URL's fragment. No answer sets a cookie.
    for (const char* asset : {"/", "/live.js", "/plots.js", "/uPlot.iife.min.js", "/live.css"}) {
        const auto r = c.Get(asset);
        ASSERT_TRUE(r) << asset;
        EXPECT_EQ(r->status, 200) << asset;
        EXPECT_FALSE(r->has_header("Set-Cookie")) << asset;
    }
}

// What a page of another site can make a browser send (a form, a no-cors fetch, a file:// page)
// is refused before the bench sees it; the page itself and programs (curl, Python: neither
// Origin nor Sec-Fetch-Site) are served.
TEST(LiveServer, CommandsComeOnlyFromThePageItselfOrFromAProgram) {
    Served s("");
    const std::string self = "http://127.0.0.1:" + std::to_string(s.server.port());
    struct Case {
        const char* what;
        const char* path;
        std::string headers;
        const char* type; // empty: no Content-Type
        int status;
    };
    const Case cases[] = {
        {"a program", "/api/record", "", "application/json", 200},
        {"a program, charset", "/api/record", "", "application/json; charset=utf-8", 200},
        {"the page", "/api/record", "Origin: " + self + "\r\nSec-Fetch-Site: same-origin\r\n",
         "application/json", 200},
        {"typed in the address bar", "/api/record", "Sec-Fetch-Site: none\r\n", "application/json",
         200},
        {"a no-cors fetch of another port", "/api/record",
         "Origin: http://127.0.0.1:8000\r\nSec-Fetch-Site: same-site\r\n", "text/plain", 403},
        {"a form of another site", "/api/record",
         "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n", "text/plain", 403},
        {"a file:// page", "/api/record", "Origin: null\r\n", "text/plain", 403},
        {"another origin, JSON", "/api/record", "Origin: http://localhost:8000\r\n",
         "application/json", 403},
        {"cross-site with no Origin", "/api/view", "Sec-Fetch-Site: cross-site\r\n",
         "application/json", 403},
        {"another port stopping", "/api/record/stop", "Origin: http://127.0.0.1:8000\r\n", "", 403},
        {"a text body from a program", "/api/record", "", "text/plain", 415},
        {"a form body from a program", "/api/view", "", "application/x-www-form-urlencoded", 415},
        {"a body without a type", "/api/view", "", "", 415},
    };
    for (const Case& c : cases) {
        s.bench.started.clear();
        const std::string body = std::string(c.path) == "/api/view" ? R"({"averaging":7})"
                                 : std::string(c.path) == "/api/record/stop"
                                     ? ""
                                     : R"({"output":"x.wav","seconds":3})";
        std::string request = std::string("POST ") + c.path +
                              " HTTP/1.1\r\nHost: " + self.substr(7) + "\r\n" + c.headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (*c.type != 0) {
            request += std::string("Content-Type: ") + c.type + "\r\n";
        }
        const std::string answer = exchange(s.server.port(), request + "\r\n" + body);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer;
        if (c.status != 200) {
            EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << c.what;
            EXPECT_TRUE(s.bench.started.empty()) << c.what;
        }
    }
    EXPECT_EQ(s.view.settings().averaging, 1U) << "a refused view request changed the view";
}

// One way to frame a body, one Host of this server: what two parsers could read differently is
// refused. Every answer forbids framing the page.
TEST(LiveServer, RequestFramingAndHostAreStrict) {
    Served s("");
    const std::string body = R"({"averaging":3})";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"plain", "POST /api/view HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + length + "\r\n" + body,
         200},
        {"two Content-Length",
         "POST /api/view HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + length + length + "\r\n" + body,
         400},
        {"Transfer-Encoding and Content-Length",
         "POST /api/view HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + length +
             "Transfer-Encoding: chunked\r\n\r\nf\r\n" + body + "\r\n0\r\n\r\n",
         400},
        {"chunked",
         "POST /api/view HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json +
             "Transfer-Encoding: chunked\r\n\r\nf\r\n" + body + "\r\n0\r\n\r\n",
         400},
        {"a space before the colon",
         "POST /api/view HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + length +
             "Transfer-Encoding : chunked\r\n\r\n" + body,
         400},
        {"a length with a space before the colon",
         "POST /api/view HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length : 15\r\n\r\n" +
             body,
         400},
        {"a line folded onto the one before",
         "POST /api/view HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "X-A: a\r\n " + length + "\r\n" +
             body,
         400},
        {"a signed length",
         "POST /api/view HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: +15\r\n\r\n" +
             body,
         400},
        {"a body over the limit",
         "POST /api/view HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: 999999\r\n\r\n",
         413},
        {"Host with a user part", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:80@evil.com\r\n\r\n",
         403},
        {"Host of another name", "GET /api/status HTTP/1.1\r\nHost: evil.example:8421\r\n\r\n",
         403},
        {"two Hosts", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
         403},
        {"no Host", "GET /api/status HTTP/1.1\r\n\r\n", 403},
        {"Host localhost with a port", "GET /api/status HTTP/1.1\r\nHost: LocalHost:8421\r\n\r\n",
         200},
        {"Host [::1]", "GET /api/status HTTP/1.1\r\nHost: [::1]:8421\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        const std::string answer = exchange(s.server.port(), c.request);
        EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer;
        const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
        EXPECT_NE(head.find("frame-ancestors 'none'"), std::string::npos) << c.what << ": " << head;
    }
}

// Two pages changing different settings at the same moment: both changes hold, round after
// round (each change is merged into the settings the one before it left).
TEST(LiveServer, TwoChangesOfTheViewAtOnceBothHold) {
    Served s("");
    for (int round = 0; round < 200; ++round) {
        const unsigned fft = round % 2 == 0 ? 1024 : 2048;
        const unsigned averaging = 2 + static_cast<unsigned>(round) % 50;
        std::barrier start(2);
        const auto post = [&](std::string body) {
            auto c = s.client();
            start.arrive_and_wait();
            const auto r = c.Post("/api/view", body, "application/json");
            EXPECT_TRUE(r && r->status == 200) << body;
        };
        std::thread a(post, R"({"fft_size":)" + std::to_string(fft) + "}");
        std::thread b(post, R"({"averaging":)" + std::to_string(averaging) + "}");
        a.join();
        b.join();
        const live::ViewSettings now = s.view.settings();
        ASSERT_EQ(now.fftSize, fft) << "round " << round;
        ASSERT_EQ(now.averaging, averaging) << "round " << round;
    }
}

// A spectrum's range: decimal hertz, from below half the sample rate (12207 Hz here); no
// spectrum has been taken yet, so a range that is right gets 503.
TEST(LiveServer, ASpectrumRangeIsDecimalHertzBelowHalfTheRate) {
    Served s("");
    auto c = s.client();
    const std::pair<const char*, int> cases[] = {
        {"from_hz=100&to_hz=200", 503},
        {"from_hz=12000", 503},
        {"from_hz=1e2&to_hz=2.5e3", 503},
        {"from_hz=0x10&to_hz=0x20", 400},
        {"from_hz=13000&to_hz=1e300", 400},
        {"from_hz=12207.04", 400},
        {"from_hz=inf", 400},
        {"from_hz=%20100", 400},
        {"from_hz=-1", 400},
        {"from_hz=200&to_hz=100", 400},
        {"to_hz=abc", 400},
    };
    for (const auto& [query, status] : cases) {
        const auto r = c.Get(std::string("/api/spectrum?") + query);
        ASSERT_TRUE(r) << query;
        EXPECT_EQ(r->status, status) << query << ": " << r->body;
    }
}

TEST(Hosts, TheListenAddressAndLoopbackNamesWithAnOptionalPort) {
    const std::vector<std::string> hosts = {"192.168.1.20"};
    for (const char* yes :
         {"192.168.1.20", "192.168.1.20:8421", "127.0.0.1", "localhost:1", "[::1]", "[::1]:8421"}) {
        EXPECT_TRUE(live::hostAllowed(yes, hosts)) << yes;
    }
    for (const char* no : {"", "192.168.1.21", "192.168.1.20:", "192.168.1.20:8421x",
                           "127.0.0.1:80@evil.com", "evil.com#127.0.0.1", "127.0.0.1 evil", "[::1",
                           "localhost.evil.example", "192.168.1.20:1234567"}) {
        EXPECT_FALSE(live::hostAllowed(no, hosts)) << no;
    }
    // A wildcard listener is reached by the machine's addresses: never by the wildcard itself.
    for (const char* any : {"0.0.0.0", "::"}) {
        const auto reachable = live::reachableAddresses(any);
        EXPECT_NE(std::find(reachable.begin(), reachable.end(), "127.0.0.1"), reachable.end())
            << any;
        EXPECT_EQ(std::find(reachable.begin(), reachable.end(), any), reachable.end()) << any;
    }
    EXPECT_EQ(live::reachableAddresses("192.168.1.20"), hosts);
}

TEST(LiveServer, LoopbackServerAnswersLoopbackHostNamesOnly) {
    Served s("");
    auto c = s.client();
    EXPECT_EQ(c.Get("/api/status")->status, 200);
    EXPECT_EQ(c.Get("/api/status", {{"Host", "localhost:8421"}})->status, 200);
    EXPECT_EQ(c.Get("/api/status", {{"Host", "evil.example:8421"}})->status, 403);
    const auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("uPlot.iife.min.js"), std::string::npos);
    EXPECT_EQ(c.Get("/uPlot.iife.min.js")->status, 200);
    const auto missing = c.Get("/etc/passwd");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(nlohmann::json::parse(missing->body)["error"], "no such resource");
}

TEST(LiveServer, ASecondServerOnTheSamePortIsRefused) {
    Served first("");
    FakeBench bench;
    live::LiveServer second(bench, fs::temp_directory_path(), "");
    std::string error;
    EXPECT_FALSE(second.bind("127.0.0.1", first.server.port(), error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

TEST(LiveServer, ViewersBeyondTheLimitAreRefused) {
    live::ServerLimits limits;
    limits.maxViewers = 2;
    limits.workerThreads = 6;
    Served s("", limits);
    std::atomic<int> open{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> viewers;
    for (int i = 0; i < 2; ++i) {
        viewers.emplace_back([&] {
            auto c = s.client();
            c.Get("/api/events", [&](const char*, std::size_t) {
                ++open;
                return !done.load();
            });
        });
    }
    for (int i = 0; i < 200 && (open.load() < 2 || s.server.viewers() < 2); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(s.server.viewers(), 2U);
    auto c = s.client();
    const auto refused = c.Get("/api/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(c.Post("/api/record", std::string(5000, ' '), "application/json")->status, 413);
    done = true;
    for (auto& t : viewers) {
        t.join();
    }
}

// A POST without a body need not say Content-Length (`curl -X POST URL` sends none): it is
// answered at once, as one with an empty body, not after the read time-out.
TEST(LiveServer, APostWithoutContentLengthIsAnsweredAtOnce) {
    live::ServerLimits limits;
    limits.readTimeoutSeconds = 30;
    limits.requestSeconds = 30;
    Served s("", limits);
    const std::string answer =
        exchange(s.server.port(), "POST /api/record/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 3);
    // The bench double has no recording in progress.
    EXPECT_EQ(statusOf(answer), 409) << "no answer within 3 s, or: " << answer;
}

// A stop that comes before the serving thread has begun, or while viewers are connected, ends
// the serving all the same.
TEST(LiveServer, AServerAlwaysStops) {
    for (const bool early : {true, false}) {
        FakeBench bench;
        pipeline::SampleTap tap(1, 1024);
        live::LiveView view(24414.0625, 1, tap);
        bench.liveView = &view;
        live::LiveServer server(bench, fs::temp_directory_path(), "");
        std::string error;
        ASSERT_TRUE(server.bind("127.0.0.1", 0, error)) << error;
        view.start();
        if (early) {
            server.stop();
        }
        std::atomic<bool> served{false};
        std::thread serving([&] {
            server.serve();
            served = true;
        });
        std::thread viewer;
        if (!early) {
            viewer = std::thread([&] {
                httplib::Client c("127.0.0.1", server.port());
                c.Get("/api/events", [](const char*, std::size_t) { return true; });
            });
            for (int i = 0; i < 200 && server.viewers() == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(server.viewers(), 1U);
            server.stop();
        }
        for (int i = 0; i < 1000 && !served; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(served) << (early ? "stopped before serving" : "stopped with a viewer");
        if (!served) {
            std::abort(); // the serving thread cannot be joined
        }
        serving.join();
        if (viewer.joinable()) {
            viewer.join();
        }
        view.stop();
    }
}

// Forty connections that send their headers a line a second hold no worker: the owner's page
// is answered while they hang on, and each of them is dropped when its time is up.
TEST(LiveServer, SlowClientsHoldNoWorker) {
    live::ServerLimits limits;
    limits.requestSeconds = 2;
    Served s("", limits);
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(s.server.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const std::string line = "GET / HTTP/1.1\r\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    for (int second = 0; second < 3; ++second) {
        // (Answered at once on a quiet machine; the allowance is for a sanitizer build on a
        // loaded one, where the slow clients' own two seconds may run out meanwhile.)
        const std::string page =
            exchange(s.server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5);
        EXPECT_EQ(statusOf(page), 200) << "the owner's page, second " << second;
        for (const int fd : slow) {
            const std::string line = "X-Slow: " + std::to_string(second) + "\r\n";
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // By now each has had its two seconds: answered 408 and closed.
    int timedOut = 0;
    for (const int fd : slow) {
        const timeval wait{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char answer[256] = {};
        if (::recv(fd, answer, sizeof answer - 1, 0) > 0 &&
            std::string(answer).rfind("HTTP/1.1 408", 0) == 0) {
            ++timedOut;
        }
        ::close(fd);
    }
    EXPECT_EQ(timedOut, 40);
}

} // namespace
