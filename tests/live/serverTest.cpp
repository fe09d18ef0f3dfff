// The live bench's server rules (record requests, view settings, the token and the host) and
// its live view, without a module: a bench double answers for the stream, the sample tap is fed
// directly.
#include "live/server.h"
#include "live/liveView.h"

#include <gtest/gtest.h>
#include <httplib.h>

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
    EXPECT_EQ(s.fftSize, 16384U);
    EXPECT_EQ(s.window, analyse::WindowKind::Hann);
    EXPECT_EQ(s.averaging, 8U);
    EXPECT_FALSE(s.triggerChannel);
    EXPECT_TRUE(reset);
    for (const char* bad :
         {R"({"fft_size":1000})", R"({"fft_size":131072})", R"({"fft_size":"4096"})",
          R"({"window":"kaiser"})", R"({"averaging":0})", R"({"averaging":1001})",
          R"({"trigger_channel":8})", R"({"trigger_channel":-1})", R"({"zoom":2})",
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
    live::LiveView view(rate, 4, tap);
    EXPECT_FALSE(view.update()); // no samples yet: no spectrum
    EXPECT_TRUE(view.figures().is_null());
    const auto frames = sineFrames(4, 10000, 1000.0, rate, -6.0);
    tap.frames(0, frames);
    tap.loss({1234, 5678, 64, std::uint64_t{128}, pipeline::LossCause::FrameBreak, 0});
    // A read that failed and lost nothing: not a loss of the stream.
    tap.loss({2000, 9000, 0, std::nullopt, pipeline::LossCause::ReadError, 4});
    ASSERT_TRUE(view.update());
    const nlohmann::json f = view.figures();
    EXPECT_EQ(f["fft_size"], 8192);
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
    // The scope starts at a rising zero crossing of channel 0.
    ASSERT_TRUE(u["scope"]["triggered"].get<bool>());
    const auto& trace = u["scope"]["traces"][0];
    EXPECT_GE(trace[0].get<int>(), 0);
    EXPECT_GT(trace[1].get<int>(), trace[0].get<int>());

    // Full scale: the meter says it clips; the losses were said once.
    tap.frames(10000, std::vector<std::int32_t>(4 * 100, 8388607));
    view.update();
    const nlohmann::json clipped = nlohmann::json::parse(*view.latest().text);
    EXPECT_EQ(clipped["levels"][0]["clipped"], 100);
    EXPECT_TRUE(clipped["losses"].empty());
}

TEST(LiveView, AveragingCountsUpToItsSettingAndResets) {
    const double rate = 24414.0625;
    pipeline::SampleTap tap(1, 65536);
    live::LiveView view(rate, 1, tap);
    live::ViewSettings s;
    s.fftSize = 1024;
    s.averaging = 3;
    view.setSettings(s);
    std::uint64_t at = 0;
    const auto averaged = [&] {
        tap.frames(at, sineFrames(1, 1024, 1000.0, rate, -1.0, at));
        at += 1024;
        view.update();
        return nlohmann::json::parse(*view.latest().text)["spectrum"]["averaged"].get<int>();
    };
    EXPECT_EQ(averaged(), 1);
    EXPECT_EQ(averaged(), 2);
    EXPECT_EQ(averaged(), 3);
    EXPECT_EQ(averaged(), 3);
    view.resetAveraging();
    EXPECT_EQ(averaged(), 1);
}

// The server over loopback with a bench double.
class FakeBench : public live::BenchControl {
public:
    nlohmann::json status() override { return {{"rate_hz", 24414.0625}, {"channels", 1}}; }
    std::optional<std::string> startRecording(const live::RecordRequest& r) override {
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

TEST(LiveServer, ATokenIsNeededOnEveryRequestWhenOneIsSet) {
    Served s("0123456789abcdef");
    auto c = s.client();
    for (const char* path : {"/", "/api/status", "/api/figures", "/api/events", "/nowhere"}) {
        const auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 403) << path;
    }
    EXPECT_EQ(c.Get("/api/status?token=0123456789abcdeX")->status, 403);
    EXPECT_EQ(c.Get("/api/status?token=0123456789abcde")->status, 403);
    EXPECT_EQ(c.Post("/api/record", R"({"output":"x.wav"})", "application/json")->status, 403);
    EXPECT_TRUE(s.bench.started.empty());
    EXPECT_EQ(c.Get("/api/status?token=0123456789abcdef")->status, 200);
    EXPECT_EQ(c.Get("/?token=0123456789abcdef")->status, 200);
    EXPECT_EQ(c.Get("/api/status", {{"X-Adcboard-Token", "0123456789abcdef"}})->status, 200);
    // The page opened with the token loads its styles and scripts, which name no token, through
    // the cookie it was given; a wrong cookie is refused like a wrong token.
    const auto page = c.Get("/?token=0123456789abcdef");
    ASSERT_TRUE(page);
    const std::string cookie = page->get_header_value("Set-Cookie");
    ASSERT_NE(cookie.find("0123456789abcdef"), std::string::npos) << cookie;
    const std::string pair = cookie.substr(0, cookie.find(';'));
    for (const char* asset : {"/live.js", "/plots.js", "/uPlot.iife.min.js", "/live.css"}) {
        EXPECT_EQ(c.Get(asset, {{"Cookie", "other=1; " + pair}})->status, 200) << asset;
    }
    EXPECT_EQ(c.Get("/live.js", {{"Cookie", pair + "0"}})->status, 403);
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
    Served s("", limits);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(s.server.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const timeval wait{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string request = "POST /api/record/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char answer[512] = {};
    const ssize_t got = ::recv(fd, answer, sizeof answer - 1, 0);
    ::close(fd);
    ASSERT_GT(got, 0) << "no answer within 3 s";
    // The bench double has no recording in progress.
    EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 409", 0), 0U) << answer;
}

} // namespace
