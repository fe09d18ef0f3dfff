// The live bench's HTTP server (cpp-httplib): the page and its files, and the API the page and
// scripts use. It knows the bench only through BenchControl, and the display through LiveView.
#pragma once

#include "live/liveView.h"
#include "record/sampleFile.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace httplib {
class Server;
}

namespace live {

// A recording asked for through the API, checked.
struct RecordRequest {
    std::string name;           // a bare file name inside the record folder
    std::filesystem::path path; // the folder and the name
    record::FileFormat format = record::FileFormat::Wav;
    std::optional<double> seconds; // neither: until stopped
    std::optional<std::uint64_t> samples;
    bool overwrite = false;
};

// What the server asks of the bench.
class BenchControl {
public:
    virtual ~BenchControl() = default;
    // Rate, channels, samples so far, losses, the recording's state, the module.
    virtual nlohmann::json status() = 0;
    // Starts a recording; an error message when it cannot start (one is in progress, the file
    // cannot be created).
    virtual std::optional<std::string> startRecording(const RecordRequest& request) = 0;
    // Stops the recording in progress and waits for its files; its outcome, or null when none
    // was in progress.
    virtual nlohmann::json stopRecording() = 0;
    // The file name of the recording in progress; empty when none.
    virtual std::string recordingName() = 0;
};

// Limits, each said in the README.
struct ServerLimits {
    unsigned maxViewers = 32;         // GET /api/events at once
    std::size_t maxBodyBytes = 4096;  // a request's body
    unsigned readTimeoutSeconds = 5;  // a request that does not arrive whole in this time
    unsigned writeTimeoutSeconds = 5; // a viewer that reads nothing for this long is dropped
    unsigned workerThreads = 40;      // requests served at once (viewers + API calls)
};
// A request whose header lines (or URI) are longer than 8 KiB each is refused by cpp-httplib
// (its build-time limit); one with more headers than this, or more header bytes in all, is
// refused before any handler sees it.
inline constexpr std::size_t maxHeaderCount = 64;
inline constexpr std::size_t maxHeaderBytes = 16384;

// Checks a POST /api/record body; the request, or the error message for a 400.
std::variant<RecordRequest, std::string> parseRecordRequest(const std::string& body,
                                                            const std::filesystem::path& folder,
                                                            const std::string& inProgress);

// The settings a POST /api/view body asks for, on top of `current`; or the error message.
std::variant<ViewSettings, std::string> parseViewRequest(const std::string& body,
                                                         const ViewSettings& current,
                                                         unsigned channels, bool& reset);

// Whether `host` (an address or a name) is a loopback one.
bool isLoopback(const std::string& host);

class LiveServer {
public:
    // `token`: required on every request when not empty (as ?token=, or the header
    // X-Adcboard-Token).
    LiveServer(BenchControl& bench, LiveView& view, std::filesystem::path recordFolder,
               std::string token, ServerLimits limits = {});
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Binds; false with `error` set when the address cannot be had.
    bool bind(const std::string& host, int port, std::string& error);
    // Serves until stop() (from another thread).
    void serve();
    void stop();
    int port() const { return port_; }
    unsigned viewers() const { return viewers_.load(); }

private:
    void routes();

    BenchControl& bench_;
    LiveView& view_;
    std::filesystem::path folder_;
    std::string token_;
    ServerLimits limits_;
    std::unique_ptr<httplib::Server> http_;
    std::atomic<unsigned> viewers_{0};
    std::atomic<bool> stopping_{false};
    int port_ = 0;
};

} // namespace live
