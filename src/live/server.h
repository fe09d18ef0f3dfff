// The live bench's HTTP server (cpp-httplib): the page and its files, and the API the page and
// scripts use. It knows the bench only through BenchControl, and the display through LiveView.
#pragma once

#include "live/liveView.h"
#include "record/sampleFile.h"
#include "util/sockets.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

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

// Why the bench will not start a recording: the HTTP status that says what kind of refusal it
// is (400 a request it cannot take, 409 one that conflicts with the state of things, 503 no
// stream, 507 no room), and the reason.
struct Refusal {
    int status;
    std::string message;
};

// What the server asks of the bench.
class BenchControl {
public:
    virtual ~BenchControl() = default;
    // Rate, channels, samples so far, losses, the recording's state, the module.
    virtual nlohmann::json status() = 0;
    // Starts a recording; why not when it cannot start (one is in progress, too long, no room,
    // the file cannot be created).
    virtual std::optional<Refusal> startRecording(const RecordRequest& request) = 0;
    // Stops the recording in progress and waits for its files; its outcome, or null when none
    // was in progress.
    virtual nlohmann::json stopRecording() = 0;
    // The file name of the recording in progress; empty when none.
    virtual std::string recordingName() = 0;
    // The live view (there once the server serves).
    virtual LiveView& view() = 0;
};

// Limits, each said in docs/live.md.
struct ServerLimits {
    unsigned maxViewers = 32;         // GET /api/events at once
    std::size_t maxBodyBytes = 4096;  // a request's body
    unsigned requestSeconds = 10;     // a request (headers and body) must arrive whole in this time
    unsigned readTimeoutSeconds = 5;  // a worker's wait for bytes the request announced
    unsigned writeTimeoutSeconds = 5; // a viewer that reads nothing for this long is dropped
    unsigned workerThreads = 40;      // requests served at once (viewers + API calls)
    unsigned maxWaiting = 256;        // connections whose request is still arriving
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

// The addresses others reach a server listening on `host` by: the host itself, or for a
// wildcard address (0.0.0.0, ::) the machine's interface addresses, loopback ones last.
std::vector<std::string> reachableAddresses(const std::string& host);

// Whether a Host header names one of `hosts` or a loopback name, with an optional port and
// nothing else.
bool hostAllowed(const std::string& hostHeader, const std::vector<std::string>& hosts);

class HttpServer;

// Serves the page and the API. Its own thread accepts the connections and holds each until its
// request has arrived whole (or drops it after ServerLimits::requestSeconds); only then does a
// worker answer it, so slow clients hold no worker. One request per connection.
class LiveServer {
public:
    // `token`: required on every API request when not empty (the header X-Adcboard-Token, or
    // ?token= where no header can be set: the event stream, a link).
    LiveServer(BenchControl& bench, std::filesystem::path recordFolder, std::string token,
               ServerLimits limits = {});
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Binds; false with `error` set when the address cannot be had. Before the bench is set
    // up: a busy address is said at once.
    bool bind(const std::string& host, int port, std::string& error);
    // Serves until stop(), once the bench has its view. A stop() from another thread, before
    // or while it serves, ends it.
    void serve();
    void stop();
    int port() const { return port_; }
    unsigned viewers() const { return viewers_.load(); }

private:
    struct Ready {
        sockets::Socket fd;
        std::string received; // the request, as the accepting thread read it
    };
    void routes();
    void work();
    void hand(Ready ready);

    BenchControl& bench_;
    std::filesystem::path folder_;
    std::string token_;
    ServerLimits limits_;
    std::unique_ptr<HttpServer> http_;
    std::vector<std::string> hosts_; // the Host names a request may give, besides loopback ones
    std::atomic<unsigned> viewers_{0};
    std::atomic<bool> stopping_{false};
    // One change of the shared view settings at a time: each merges its fields into the
    // settings the one before it left, so that two pages changing different fields keep both.
    std::mutex viewChange_;
    int port_ = 0;
    sockets::Wakeup wake_; // stop() wakes the accepting thread with it

    std::mutex mutex_; // guards what follows
    std::condition_variable readyChanged_;
    std::deque<Ready> ready_;
    std::set<sockets::Socket> answering_; // sockets a worker is answering on
};

} // namespace live
