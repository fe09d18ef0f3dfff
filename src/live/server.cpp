#include "live/server.h"

#include "live/page/assets.h"

#include <httplib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace live {

namespace {

using nlohmann::json;

constexpr std::size_t maxNameBytes = 200;
// An idle viewer still gets a comment line this often, so that a closed connection is noticed.
constexpr unsigned keepAliveMs = 1000;

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, json{{"error", message}});
}

// A name for a file of its own inside the record folder: no folder part, nothing the system
// reads as a path or a device, nothing a terminal would act on.
std::optional<std::string> nameProblem(const std::string& name) {
    if (name.empty()) {
        return "\"output\" is empty";
    }
    if (name.size() > maxNameBytes) {
        return "\"output\" is longer than " + std::to_string(maxNameBytes) + " bytes";
    }
    if (name == "." || name == "..") {
        return "\"output\" must be a file name, not " + name;
    }
    for (const char c : name) {
        if (c == '/' || c == '\\' || c == ':') {
            return "\"output\" must be a bare file name inside the record folder, without "
                   "'/', '\\' or ':'";
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return "\"output\" holds a control character";
        }
    }
    if (name.front() == '.') {
        return "\"output\" must not start with '.'";
    }
    return std::nullopt;
}

bool existsAsAnything(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(p, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

bool isRegularFile(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::regular;
}

std::string hostOf(const std::string& hostHeader) {
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const std::size_t close = hostHeader.find(']');
        return close == std::string::npos ? hostHeader : hostHeader.substr(1, close - 1);
    }
    return hostHeader.substr(0, hostHeader.find(':'));
}

// Compares without stopping at the first difference.
bool sameToken(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return diff == 0;
}

// The request's body. A request that says neither Content-Length nor Transfer-Encoding has
// none (`curl -X POST URL` sends such a request); cpp-httplib 0.11 would wait for the
// connection to close instead, and answer 400 at the read time-out. False (the status set)
// when a body that was announced does not arrive whole or is too large.
bool readBody(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& read, std::string& body) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        return true;
    }
    if (read([&body](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        })) {
        return true;
    }
    sendError(res, res.status == 413 ? 413 : 400,
              res.status == 413 ? "the request body is too large" : "malformed request");
    return false;
}

// The page's styles and scripts name no token: the page opened with the token gets it as a
// cookie, which the browser sends with them (and with every other request of the page).
constexpr const char* tokenCookie = "adcboard-token";

std::string cookieValue(const std::string& header, const std::string& name) {
    std::size_t at = 0;
    while (at < header.size()) {
        const std::size_t end = std::min(header.find(';', at), header.size());
        std::string pair = header.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
            pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return {};
}

} // namespace

bool isLoopback(const std::string& host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    // 127.0.0.0/8, written as a dotted quad.
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    char tail = 0;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
           b < 256 && c < 256 && d < 256;
}

std::variant<RecordRequest, std::string> parseRecordRequest(const std::string& body,
                                                            const std::filesystem::path& folder,
                                                            const std::string& inProgress) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        return std::string("the body is not JSON");
    }
    if (!j.is_object()) {
        return std::string("the body must be a JSON object");
    }
    for (const auto& [key, value] : j.items()) {
        if (key != "output" && key != "seconds" && key != "samples" && key != "format" &&
            key != "overwrite") {
            return "unknown field \"" + key + "\"";
        }
    }
    RecordRequest r;
    if (!j.contains("output") || !j["output"].is_string()) {
        return std::string("\"output\" (a file name) is required");
    }
    r.name = j["output"].get<std::string>();
    if (const auto problem = nameProblem(r.name)) {
        return *problem;
    }
    if (j.contains("seconds") && j.contains("samples")) {
        return std::string("give \"seconds\" or \"samples\", not both");
    }
    if (j.contains("seconds")) {
        const json& s = j["seconds"];
        if (!s.is_number() || !(s.get<double>() > 0) || !std::isfinite(s.get<double>()) ||
            s.get<double>() > 1e7) {
            return std::string("\"seconds\" must be a number above 0 (at most 1e7)");
        }
        r.seconds = s.get<double>();
    }
    if (j.contains("samples")) {
        const json& s = j["samples"];
        if (!s.is_number_unsigned() || s.get<std::uint64_t>() == 0) {
            return std::string("\"samples\" must be a whole number above 0");
        }
        r.samples = s.get<std::uint64_t>();
    }
    if (j.contains("format")) {
        const json& f = j["format"];
        const std::string name = f.is_string() ? f.get<std::string>() : "";
        if (name == "wav") {
            r.format = record::FileFormat::Wav;
        } else if (name == "rf64") {
            r.format = record::FileFormat::Rf64;
        } else if (name == "csv") {
            r.format = record::FileFormat::Csv;
        } else {
            return std::string("\"format\" must be \"wav\", \"rf64\" or \"csv\"");
        }
    }
    if (j.contains("overwrite")) {
        if (!j["overwrite"].is_boolean()) {
            return std::string("\"overwrite\" must be true or false");
        }
        r.overwrite = j["overwrite"].get<bool>();
    }
    // The recording in progress writes NAME and NAME.json.
    if (!inProgress.empty() && (r.name == inProgress || r.name == inProgress + ".json" ||
                                r.name + ".json" == inProgress)) {
        return "\"" + r.name + "\" is being written by the recording in progress";
    }
    r.path = folder / r.name;
    const std::filesystem::path sidecar = folder / (r.name + ".json");
    for (const auto& p : {r.path, sidecar}) {
        if (!existsAsAnything(p)) {
            continue;
        }
        if (!r.overwrite) {
            return "\"" + p.filename().string() +
                   "\" exists in the record folder; choose another name or give "
                   "\"overwrite\": true";
        }
        if (!isRegularFile(p)) {
            // A link could lead out of the folder, a folder or device is not ours to replace.
            return "\"" + p.filename().string() + "\" exists and is not a regular file";
        }
        std::error_code ec;
        if (std::filesystem::hard_link_count(p, ec) != 1) {
            // It is replaced in place: its other names, anywhere, would change with it.
            return "\"" + p.filename().string() +
                   "\" has other names (hard links) and is not replaced";
        }
    }
    return r;
}

std::variant<ViewSettings, std::string> parseViewRequest(const std::string& body,
                                                         const ViewSettings& current,
                                                         unsigned channels, bool& reset) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return std::string("the body must be a JSON object");
    }
    ViewSettings s = current;
    reset = false;
    for (const auto& [key, v] : j.items()) {
        if (key == "fft_size") {
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() < minFftSize ||
                v.get<std::uint64_t>() > maxFftSize ||
                !std::has_single_bit(v.get<std::uint64_t>())) {
                return "\"fft_size\" must be a power of two from " + std::to_string(minFftSize) +
                       " to " + std::to_string(maxFftSize);
            }
            s.fftSize = v.get<std::size_t>();
        } else if (key == "window") {
            const auto w =
                v.is_string() ? analyse::windowFromName(v.get<std::string>()) : std::nullopt;
            if (!w) {
                return std::string("\"window\" must be \"bh7\", \"hann\" or \"flattop\"");
            }
            s.window = *w;
        } else if (key == "averaging") {
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() < 1 ||
                v.get<std::uint64_t>() > maxAveraging) {
                return "\"averaging\" must be a whole number from 1 to " +
                       std::to_string(maxAveraging);
            }
            s.averaging = v.get<unsigned>();
        } else if (key == "trigger_channel") {
            if (v.is_null()) {
                s.triggerChannel.reset();
            } else if (v.is_number_unsigned() && v.get<std::uint64_t>() < channels) {
                s.triggerChannel = v.get<unsigned>();
            } else {
                return "\"trigger_channel\" must be a channel from 0 to " +
                       std::to_string(channels - 1) + ", or null (free-running)";
            }
        } else if (key == "reset") {
            if (!v.is_boolean()) {
                return std::string("\"reset\" must be true or false");
            }
            reset = v.get<bool>();
        } else {
            return "unknown field \"" + key + "\"";
        }
    }
    return s;
}

LiveServer::LiveServer(BenchControl& bench, std::filesystem::path recordFolder, std::string token,
                       ServerLimits limits)
    : bench_(bench), folder_(std::move(recordFolder)), token_(std::move(token)), limits_(limits),
      http_(std::make_unique<httplib::Server>()) {
    const std::size_t threads = limits_.workerThreads;
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // SO_REUSEADDR only: a restart finds its port free at once, but unlike cpp-httplib's own
    // choice (SO_REUSEPORT) a second server on the same port is refused, not handed half of
    // the connections.
    http_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http_->set_payload_max_length(limits_.maxBodyBytes);
    http_->set_read_timeout(static_cast<time_t>(limits_.readTimeoutSeconds), 0);
    http_->set_write_timeout(static_cast<time_t>(limits_.writeTimeoutSeconds), 0);
    http_->set_keep_alive_timeout(2);
    http_->set_keep_alive_max_count(100);
    routes();
}

LiveServer::~LiveServer() {
    stop();
}

bool LiveServer::bind(const std::string& host, int port, std::string& error) {
    if (port == 0) {
        port_ = http_->bind_to_any_port(host);
        if (port_ > 0) {
            return true;
        }
    } else if (http_->bind_to_port(host, port)) {
        port_ = port;
        return true;
    }
    error = "cannot listen on " + host + ":" + std::to_string(port) +
            " (address in use, or not an address of this machine)";
    return false;
}

void LiveServer::serve() {
    http_->listen_after_bind();
}

void LiveServer::stop() {
    stopping_.store(true);
    if (http_) {
        http_->stop();
    }
}

void LiveServer::routes() {
    using httplib::Request;
    using httplib::Response;
    using httplib::Server;

    http_->set_pre_routing_handler([this](const Request& req, Response& res) {
        std::size_t headerBytes = 0;
        for (const auto& [name, value] : req.headers) {
            headerBytes += name.size() + value.size() + 4;
        }
        if (req.headers.size() > maxHeaderCount || headerBytes > maxHeaderBytes) {
            sendError(res, 431, "the request's headers are too large");
            return Server::HandlerResponse::Handled;
        }
        if (!token_.empty()) {
            const std::string given =
                req.has_param("token") ? req.get_param_value("token")
                : req.has_header("X-Adcboard-Token")
                    ? req.get_header_value("X-Adcboard-Token")
                    : cookieValue(req.get_header_value("Cookie"), tokenCookie);
            if (!sameToken(given, token_)) {
                sendError(res, 403, "a token is needed: use the URL the program printed");
                return Server::HandlerResponse::Handled;
            }
            if (req.has_param("token")) {
                res.set_header("Set-Cookie", std::string(tokenCookie) + "=" + token_ +
                                                 "; Path=/; HttpOnly; SameSite=Strict");
            }
        } else if (!isLoopback(hostOf(req.get_header_value("Host")))) {
            // A page of another site that a browser reaches through a name resolving to this
            // machine (DNS rebinding) names its own host here.
            sendError(res, 403, "this server answers requests for the loopback address only");
            return Server::HandlerResponse::Handled;
        }
        return Server::HandlerResponse::Unhandled;
    });
    http_->set_error_handler([](const Request&, Response& res) {
        if (res.body.empty()) {
            const std::string message = res.status == 404   ? "no such resource"
                                        : res.status == 413 ? "the request body is too large"
                                        : res.status == 400 ? "malformed request"
                                                            : "request refused";
            sendError(res, res.status, message);
        }
    });
    http_->set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        sendError(res, 500, "internal error");
    });

    const auto serveAsset = [](const Asset& a) {
        return [&a](const Request&, Response& res) {
            res.set_content(a.data.data(), a.data.size(), a.contentType);
            res.set_header("Cache-Control", "no-cache");
        };
    };
    for (const Asset& a : assets()) {
        std::string path = "/";
        path += a.name; // (not "/" + name: GCC 12 sees a false overlap in that at -O3)
        http_->Get(path, serveAsset(a));
        if (std::string_view(a.name) == "index.html") {
            http_->Get("/", serveAsset(a));
        }
    }

    http_->Get("/api/status", [this](const Request&, Response& res) {
        json status = bench_.status();
        status["viewers"] = viewers_.load();
        sendJson(res, 200, status);
    });
    http_->Get("/api/figures", [this](const Request&, Response& res) {
        json figures = bench_.view().figures();
        if (figures.is_null()) {
            sendError(res, 503, "no figures yet: the first FFT record is still being taken");
            return;
        }
        sendJson(res, 200, figures);
    });
    http_->Get("/api/view", [this](const Request&, Response& res) {
        const ViewSettings s = bench_.view().settings();
        sendJson(
            res, 200,
            json{{"fft_size", s.fftSize},
                 {"window", analyse::windowName(s.window)},
                 {"averaging", s.averaging},
                 {"trigger_channel", s.triggerChannel ? json(*s.triggerChannel) : json(nullptr)}});
    });
    http_->Post(
        "/api/view", [this](const Request& req, Response& res, const httplib::ContentReader& read) {
            std::string body;
            if (!readBody(req, res, read, body)) {
                return;
            }
            bool reset = false;
            auto parsed =
                parseViewRequest(body, bench_.view().settings(), bench_.view().channels(), reset);
            if (auto* error = std::get_if<std::string>(&parsed)) {
                sendError(res, 400, *error);
                return;
            }
            bench_.view().setSettings(std::get<ViewSettings>(parsed));
            if (reset) {
                bench_.view().resetAveraging();
            }
            sendJson(res, 200, json{{"ok", true}});
        });
    http_->Get("/api/events", [this](const Request&, Response& res) {
        if (viewers_.fetch_add(1) >= limits_.maxViewers) {
            viewers_.fetch_sub(1);
            sendError(res, 503,
                      "too many viewers (at most " + std::to_string(limits_.maxViewers) + ")");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        auto last = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, last](std::size_t, httplib::DataSink& sink) {
                if (stopping_.load()) {
                    return false;
                }
                // Only the latest update is sent: a viewer slower than the updates skips some,
                // and what waits for it is at most one update, shared with every other viewer.
                const Update u = bench_.view().waitForUpdate(*last, keepAliveMs);
                if (u.sequence > *last && u.text) {
                    *last = u.sequence;
                    const std::string head = "id: " + std::to_string(u.sequence) + "\ndata: ";
                    return sink.write(head.data(), head.size()) &&
                           sink.write(u.text->data(), u.text->size()) && sink.write("\n\n", 2);
                }
                return sink.write(": idle\n\n", 9);
            },
            [this](bool) { viewers_.fetch_sub(1); });
    });
    http_->Post("/api/record", [this](const Request& req, Response& res,
                                      const httplib::ContentReader& read) {
        std::string body;
        if (!readBody(req, res, read, body)) {
            return;
        }
        auto parsed = parseRecordRequest(body, folder_, bench_.recordingName());
        if (auto* error = std::get_if<std::string>(&parsed)) {
            sendError(res, 400, *error);
            return;
        }
        const RecordRequest& r = std::get<RecordRequest>(parsed);
        if (const auto error = bench_.startRecording(r)) {
            sendError(res, 409, *error);
            return;
        }
        sendJson(res, 200, json{{"recording", r.name}, {"status", bench_.status()["recording"]}});
    });
    http_->Post("/api/record/stop",
                [this](const Request& req, Response& res, const httplib::ContentReader& read) {
                    std::string body;
                    if (!readBody(req, res, read, body)) {
                        return;
                    }
                    if (!body.empty() && !json::parse(body, nullptr, false).is_object()) {
                        sendError(res, 400, "the body must be empty or a JSON object");
                        return;
                    }
                    json outcome = bench_.stopRecording();
                    if (outcome.is_null()) {
                        sendError(res, 409, "no recording in progress");
                        return;
                    }
                    sendJson(res, 200, outcome);
                });
}

} // namespace live
