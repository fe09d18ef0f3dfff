#include "live/server.h"

#include "live/page/assets.h"
#include "plots/plots.h"

#include <httplib.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "util/sockets.h"
#include "util/utf8Names.h"

namespace live {

namespace {

using nlohmann::json;

// Bytes of UTF-8, not characters. Common file systems take names of up to 255 bytes, so this
// leaves room for the ".json" added to name the sidecar.
constexpr std::size_t maxNameBytes = 200;
// An idle viewer still gets a comment line this often, so that a closed connection is noticed.
constexpr unsigned keepAliveMs = 1000;

// A body that is JSON text already (the live view writes its figures and spectra once).
void sendJsonText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "application/json");
}

void sendJson(httplib::Response& res, int status, const json& body) {
    sendJsonText(res, status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Gives refusals one shape, so that a client reads them all the same way. answerAndClose writes
// the same shape by hand.
void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, json{{"error", message}});
}

// The device a name stands for on Windows, whatever follows its first '.' and with spaces
// before that dropped, in any case: CON, NUL.wav and "aux .csv" open the console, nothing and
// the serial port there, not a file. Nothing when the name is a file's.
std::optional<std::string> windowsDevice(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    for (char& c : stem) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static constexpr std::string_view devices[] = {"CON",    "PRN",     "AUX",   "NUL",
                                                   "CONIN$", "CONOUT$", "CLOCK$"};
    const bool numbered =
        stem.size() >= 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
        // COM0..COM9, and COM¹, COM², COM³ (U+00B9, U+00B2, U+00B3 in UTF-8).
        ((stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9') || stem.substr(3) == "\xC2\xB9" ||
         stem.substr(3) == "\xC2\xB2" || stem.substr(3) == "\xC2\xB3");
    if (numbered || std::find(std::begin(devices), std::end(devices), stem) != std::end(devices)) {
        return stem;
    }
    return std::nullopt;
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
        // Windows refuses them in a file name; they are refused everywhere, so that a name the
        // bench takes on one system it takes on the other.
        if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
            return "\"output\" must not hold any of < > \" | ? *";
        }
    }
    if (const auto device = windowsDevice(name)) {
        return "\"output\" must not be " + *device +
               ", which Windows takes for a device (with any extension): choose another name";
    }
    // In UTF-8 (the JSON parser has checked it): the C1 controls U+0080..U+009F; characters
    // that show as nothing (the soft hyphen U+00AD, U+180E, the zero-width ones U+200B..U+200D,
    // U+2060..U+2064, U+FEFF), by which a name lists as another beside it; the marks that turn
    // text around (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069); and the line and
    // paragraph separators (U+2028, U+2029).
    const auto hidden = [](char32_t c) {
        return (c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
               (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
               (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < name.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        }
        if (hidden(c)) {
            return "\"output\" holds a control character or an invisible character";
        }
        i += length;
    }
    if (name.front() == '.') {
        return "\"output\" must not start with '.'";
    }
    // Windows drops them, and a listing hides a trailing space.
    if (name.back() == ' ' || name.back() == '.') {
        return "\"output\" must not end with a space or '.'";
    }
    return std::nullopt;
}

// symlink_status looks at the link itself, so a dangling link counts as existing. exists() would
// follow it and find nothing, and writing to the name would then create the link's target.
bool existsAsAnything(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(p, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

// A symbolic link does not count, even one that leads to a regular file. After an error the type
// is never regular, so the answer is false.
bool isRegularFile(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::regular;
}

// Compares without stopping at the first difference.
bool sameToken(const std::string& a, const std::string& b) {
    // A difference in length is put into the result at once. The loop then runs over all of `a`,
    // with zeros standing in for a shorter `b`, so its length follows the text the request gave
    // and not how much of it matched.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return diff == 0;
}

// The request's body. A request without Content-Length has none (`curl -X POST URL` sends
// such a request; Transfer-Encoding is refused before); cpp-httplib 0.11 would wait for the
// connection to close instead, and answer 400 at the read time-out. False (the status set)
// when a body that was announced does not arrive whole or is too large.
bool readBody(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& read, std::string& body) {
    // Success with `body` left empty: each route decides for itself whether an empty body will do.
    if (!req.has_header("Content-Length")) {
        return true;
    }
    // Returning true from the receiver asks cpp-httplib for the next piece. The read fails when
    // the body passes the payload limit, with 413 in the status, or when the connection gives out.
    if (read([&body](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        })) {
        return true;
    }
    // Only 413 is kept from what the read left in the status; the other failures are answered as
    // 400.
    sendError(res, res.status == 413 ? 413 : 400,
              res.status == 413 ? "the request body is too large" : "malformed request");
    return false;
}

// The cast is needed because tolower is undefined for a negative char, which a byte above 0x7F may
// be.
std::string lowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A header name as HTTP allows it: one or more of the token characters.
bool isToken(std::string_view name) {
    // The empty name needs its own test, as all_of is true for an empty range.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Where the request's headers end (past the blank line), or npos while they are still arriving.
std::size_t headerEnd(const std::string& received) {
    // Both kinds of line ending are looked for and the earlier end wins. In "GET /
    // HTTP/1.1\r\n\r\n" the match is at 14, so 18 is returned: the index of the body's first byte.
    const std::size_t crlf = received.find("\r\n\r\n");
    const std::size_t lf = received.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) {
        return std::string::npos;
    }
    // npos is the largest value of its type, so min picks the end that was found when the other
    // was not.
    return std::min(crlf == std::string::npos ? std::string::npos : crlf + 4,
                    lf == std::string::npos ? std::string::npos : lf + 2);
}

// Whether the request in `received` is whole: its headers, and the body of the one
// Content-Length they give when it is within the limit. Any other framing is answered by the
// rules (refused) as soon as the headers are in.
bool requestWhole(const std::string& received, std::size_t maxBody) {
    const std::size_t end = headerEnd(received);
    if (end == std::string::npos) {
        return false;
    }
    // Header names ignore case, hence the lowered copy. The line feed at the front of the searched
    // text ties the match to the start of a line, so that "X-Content-Length:" is not taken for it.
    const std::string head = lowerCase(received.substr(0, end));
    std::size_t at = head.find("\ncontent-length:");
    // With no length there is no body to wait for, and with two the pre-routing handler refuses
    // the request anyway; waiting for more bytes would gain nothing in either case.
    if (at == std::string::npos || head.find("\ncontent-length:", at + 1) != std::string::npos) {
        return true;
    }
    // The length of the searched text, its line feed and colon included.
    at += 16;
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) {
        ++at;
    }
    std::size_t length = 0;
    // Leaving as soon as the value passes the limit also keeps it from overflowing on a long row
    // of digits. Such a request counts as whole so that its body is not waited for, and the
    // pre-routing handler answers it with 413.
    for (; at < head.size() && std::isdigit(static_cast<unsigned char>(head[at])) != 0; ++at) {
        length = length * 10 + static_cast<std::size_t>(head[at] - '0');
        if (length > maxBody) {
            return true;
        }
    }
    // Example: headers of 120 bytes with a Content-Length of 30 are whole from 150 bytes on. A
    // value without digits leaves the length 0, and is refused by the pre-routing handler.
    return received.size() >= end + length;
}

// Where a socket's end is, as cpp-httplib's streams tell it.
void addressOf(const sockaddr_storage& a, std::string& ip, int& port) {
    // An address of another family gives an empty `ip` and leaves `port` as it was.
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
        ::inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text);
        port = ntohs(a4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
        port = ntohs(a6.sin6_port);
    }
    ip = text;
}

// A connection's request: the bytes the accepting thread read first, then the socket, each
// read or write waiting at most its time-out.
class ReceivedStream final : public httplib::Stream {
public:
    ReceivedStream(sockets::Socket fd, std::string received, const ServerLimits& limits)
        : fd_(fd), received_(std::move(received)),
          readMs_(static_cast<int>(limits.readTimeoutSeconds * 1000)),
          writeMs_(static_cast<int>(limits.writeTimeoutSeconds * 1000)) {}
    bool is_readable() const override { return at_ < received_.size() || ready(POLLIN, readMs_); }
    bool is_writable() const override { return ready(POLLOUT, writeMs_); }
    ssize_t read(char* ptr, std::size_t size) override {
        if (at_ < received_.size()) {
            const std::size_t n = std::min(size, received_.size() - at_);
            std::memcpy(ptr, received_.data() + at_, n);
            at_ += n;
            return static_cast<ssize_t>(n);
        }
        return ready(POLLIN, readMs_) ? sockets::receiveSome(fd_, ptr, size) : -1;
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        return ready(POLLOUT, writeMs_) ? sockets::sendSome(fd_, ptr, size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t size = sizeof a;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
            addressOf(a, ip, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t size = sizeof a;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
            addressOf(a, ip, port);
        }
    }
    socket_t socket() const override { return fd_; }

private:
    bool ready(short events, int ms) const {
        pollfd p{fd_, events, 0};
        int n = 0;
        do {
            n = sockets::waitFor(&p, 1, ms);
        } while (n < 0 && sockets::failedForNow());
        return n > 0 && (p.revents & events) != 0;
    }

    sockets::Socket fd_;
    std::string received_;
    // Bytes of received_ already given out; once it reaches their number, reads go to the socket.
    std::size_t at_ = 0;
    int readMs_;
    int writeMs_;
};

// A short answer written by the accepting thread to a connection it drops; never waits.
void answerAndClose(sockets::Socket fd, const char* statusLine, const char* message) {
    const std::string body = std::string("{\"error\":\"") + message + "\"}";
    const std::string text =
        std::string("HTTP/1.1 ") + statusLine +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)sockets::sendNow(fd, text.data(), text.size());
    sockets::closeSocket(fd);
}

// A page of the server's own origin: its scripts, styles and images, nothing inline but styles
// (the plots set some), and no framing by another page.
constexpr const char* contentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace

// cpp-httplib's server, answering the requests LiveServer's accepting thread hands it.
class HttpServer final : public httplib::Server {
public:
    // Answers the one request of the connection and closes it.
    void answer(ReceivedStream& stream) {
        bool closed = false;
        process_request(stream, true, closed, nullptr);
    }
    sockets::Socket listeningSocket() const { return svr_sock_; }
    void closeListeningSocket() {
        const sockets::Socket fd = svr_sock_.exchange(INVALID_SOCKET);
        if (fd != INVALID_SOCKET) {
            sockets::closeSocket(fd);
        }
    }
};

// Judges the text alone, with no name lookup: a name that merely resolves to a loopback address is
// not accepted here.
bool isLoopback(const std::string& rawHost) {
    const std::string host = lowerCase(rawHost);
    if (host == "localhost" || host == "::1") {
        return true;
    }
    // 127.0.0.0/8, written as a dotted quad.
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    char tail = 0;
    // The final %c is there to stay unfilled: four numbers with nothing after them give 4, while
    // "127.0.0.1.example" also fills `tail` with the fourth dot, gives 5 and is refused. Only the
    // first part is tied to 127, and the others must each fit a byte.
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
           b < 256 && c < 256 && d < 256;
}

std::vector<std::string> reachableAddresses(const std::string& host) {
    const bool any4 = host == "0.0.0.0";
    const bool any6 = host == "::";
    if (!any4 && !any6) {
        return {host};
    }
    std::vector<std::string> found;
    std::vector<std::string> loopback;
    sockets::forEachInterfaceAddress([&](const sockaddr& address) {
        char text[INET6_ADDRSTRLEN] = {};
        if (address.sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                        sizeof text);
        } else if (any6 && address.sa_family == AF_INET6) {
            const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
            if (IN6_IS_ADDR_LINKLOCAL(&a6.sin6_addr)) {
                return; // needs a zone, which a URL cannot carry to a browser
            }
            ::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
        } else {
            return;
        }
        auto& into = isLoopback(text) ? loopback : found;
        if (std::find(into.begin(), into.end(), text) == into.end()) {
            into.emplace_back(text);
        }
    });
    found.insert(found.end(), loopback.begin(), loopback.end());
    return found;
}

// `hosts` must be in lower case, as bind() stores them, because the header's name is lowered
// before the comparison. A port is checked for its form only; its number is not compared with the
// server's.
bool hostAllowed(const std::string& hostHeader, const std::vector<std::string>& hosts) {
    std::string host;
    std::string rest;
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const std::size_t close = hostHeader.find(']');
        if (close == std::string::npos) {
            return false;
        }
        // Example: "[::1]:8080" has its closing bracket at 4, so the host is the 3 characters
        // "::1" and the rest ":8080".
        host = hostHeader.substr(1, close - 1);
        rest = hostHeader.substr(close + 1);
    } else {
        const std::size_t colon = hostHeader.find(':');
        // Without a colon `find` gives npos, and substr then takes the whole text. An IPv6 address
        // written without brackets is cut at its first colon and fails the checks below.
        host = hostHeader.substr(0, colon);
        // The colon stays in `rest`: the check below wants it followed by one to five digits, as
        // many as a port number can have.
        rest = colon == std::string::npos ? "" : hostHeader.substr(colon);
    }
    // Nothing after the name but a port.
    if (!rest.empty() && (rest.size() < 2 || rest.size() > 6 || rest.front() != ':' ||
                          rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
        return false;
    }
    host = lowerCase(host);
    if (host.empty() ||
        host.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz.-:") != std::string::npos) {
        return false;
    }
    // Loopback names are accepted whatever address the server is bound to.
    return isLoopback(host) || std::find(hosts.begin(), hosts.end(), host) != hosts.end();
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
    // The name is UTF-8: on Windows a path made from a plain string would read it in the code
    // page of the day, and é.wav would be checked (and written) as Ã©.wav.
    r.path = folder / utf8::path(r.name);
    const std::filesystem::path sidecar = folder / utf8::path(r.name + ".json");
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

// Fields left out keep their value from `current`. The changes go into a copy that is returned
// only after every field has passed, so a request with one bad field changes nothing.
std::variant<ViewSettings, std::string> parseViewRequest(const std::string& body,
                                                         const ViewSettings& current,
                                                         unsigned channels, bool& reset) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return std::string("the body must be a JSON object");
    }
    ViewSettings s = current;
    // A command for this one request and not a setting, hence outside ViewSettings; it is cleared
    // first so that leaving the field out means no reset.
    reset = false;
    for (const auto& [key, v] : j.items()) {
        if (key == "fft_size") {
            // 8192 has a single bit set and passes, 3000 has several and fails, and 8192.0 fails
            // already as it is not stored as a whole number.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() < minFftSize ||
                v.get<std::uint64_t>() > maxFftSize ||
                !std::has_single_bit(v.get<std::uint64_t>())) {
                return "\"fft_size\" must be a power of two from " + std::to_string(minFftSize) +
                       " to " + std::to_string(maxFftSize);
            }
            s.fftSize = v.get<std::size_t>();
        } else if (key == "window") {
            // A value that is not a string ends as nullopt, just as a name that is not known does,
            // so one check covers both.
            const auto w =
                v.is_string() ? analyse::windowFromName(v.get<std::string>()) : std::nullopt;
            if (!w) {
                return std::string("\"window\" must be \"bh7\", \"hann\" or \"flattop\"");
            }
            s.window = *w;
        } else if (key == "averaging") {
            // Compared in 64 bits before it is narrowed: read straight as an unsigned of 32 bits,
            // 4294967297 would turn into 1 and pass.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() < 1 ||
                v.get<std::uint64_t>() > maxAveraging) {
                return "\"averaging\" must be a whole number from 1 to " +
                       std::to_string(maxAveraging);
            }
            s.averaging = v.get<unsigned>();
        } else if (key == "trigger_channel") {
            // null is a value here: it empties the optional and lets the scope run free, while
            // leaving the field out keeps the present trigger.
            if (v.is_null()) {
                s.triggerChannel.reset();
            } else if (v.is_number_unsigned() && v.get<std::uint64_t>() < channels) {
                s.triggerChannel = v.get<unsigned>();
            } else {
                return "\"trigger_channel\" must be a channel from 0 to " +
                       std::to_string(channels - 1) + ", or null (free-running)";
            }
        } else if (key == "scope_ms") {
            // The comparisons are negated so that a value that compares with nothing, a NaN, would
            // be refused too. Both limits are themselves allowed.
            if (!v.is_number() || !(v.get<double>() >= minScopeMs) ||
                !(v.get<double>() <= maxScopeMs)) {
                return "\"scope_ms\" must be the scope's window in milliseconds, from " +
                       std::to_string(static_cast<int>(minScopeMs)) + " to " +
                       std::to_string(static_cast<int>(maxScopeMs));
            }
            s.scopeMs = v.get<double>();
        } else if (key == "trigger_level") {
            if (!v.is_number() || !(std::abs(v.get<double>()) <= 1)) {
                return std::string(
                    "\"trigger_level\" must be a level in full-scale units, from -1 to 1");
            }
            s.triggerLevel = v.get<double>();
        } else if (key == "trigger_slope") {
            // nlohmann finds a value of another type unequal to a string, so a number or null is
            // refused here without a test of its type.
            if (v != "rising" && v != "falling") {
                return std::string("\"trigger_slope\" must be \"rising\" or \"falling\"");
            }
            s.triggerFalling = v == "falling";
        } else if (key == "pre_trigger_percent") {
            // At 0 the trigger's crossing lies at the start of the scope's window, at 100 at its
            // end.
            if (!v.is_number() || !(v.get<double>() >= 0) || !(v.get<double>() <= 100)) {
                return std::string("\"pre_trigger_percent\" must be a number from 0 to 100 "
                                   "(the part of the scope's window before the trigger)");
            }
            s.preTriggerPercent = v.get<double>();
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
      http_(std::make_unique<HttpServer>()) {
    // Unlike cpp-httplib's own choice (SO_REUSEPORT) a second server on the same port is
    // refused, not handed half of the connections.
    http_->set_socket_options([](socket_t sock) { sockets::reuseAddressAlone(sock); });
    http_->set_payload_max_length(limits_.maxBodyBytes);
    http_->set_read_timeout(static_cast<time_t>(limits_.readTimeoutSeconds), 0);
    http_->set_write_timeout(static_cast<time_t>(limits_.writeTimeoutSeconds), 0);
    http_->set_default_headers({{"Content-Security-Policy", contentSecurityPolicy},
                                {"X-Frame-Options", "DENY"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"}});
    routes();
}

LiveServer::~LiveServer() {
    stop();
    http_->closeListeningSocket();
}

bool LiveServer::bind(const std::string& host, int port, std::string& error) {
    if (port == 0) {
        port_ = http_->bind_to_any_port(host);
    } else if (http_->bind_to_port(host, port)) {
        port_ = port;
    }
    const sockets::Socket fd = http_->listeningSocket();
    // cpp-httplib listens with a backlog of 5: a burst of connections would be refused.
    if (port_ > 0 && ::listen(fd, SOMAXCONN) == 0 && sockets::setNonBlocking(fd)) {
        hosts_ = reachableAddresses(host);
        for (std::string& h : hosts_) {
            h = lowerCase(h);
        }
        return true;
    }
    port_ = 0;
    error = "cannot listen on " + host + ":" + std::to_string(port) +
            " (address in use, or not an address of this machine)";
    return false;
}

void LiveServer::serve() {
    using Clock = std::chrono::steady_clock;
    struct Arriving {
        sockets::Socket fd;
        Clock::time_point deadline;
        std::string received;
    };
    // A request's line, headers and body, at most.
    const std::size_t maxRequest =
        CPPHTTPLIB_REQUEST_URI_MAX_LENGTH + maxHeaderBytes + limits_.maxBodyBytes + 1024;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < limits_.workerThreads; ++i) {
        workers.emplace_back([this] { work(); });
    }
    std::vector<Arriving> arriving;
    std::vector<pollfd> polled;
    std::vector<char> chunk(16384);
    while (!stopping_.load()) {
        // Stop() is seen within the wait when there is no wake-up.
        polled.assign({{http_->listeningSocket(), POLLIN, 0}, {wake_.readable(), POLLIN, 0}});
        auto wait = std::chrono::milliseconds(wake_.readable() != sockets::none ? 1000 : 100);
        const Clock::time_point now = Clock::now();
        for (const Arriving& a : arriving) {
            polled.push_back({a.fd, POLLIN, 0});
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(a.deadline - now));
        }
        if (arriving.size() >= limits_.maxWaiting) {
            polled[0].events = 0; // the others wait in the kernel's queue
        }
        sockets::waitFor(polled.data(), polled.size(),
                         static_cast<int>(std::max<long>(wait.count(), 0)));
        if (stopping_.load()) {
            break;
        }
        const Clock::time_point then = Clock::now();
        // The connections that were arriving: a request whole goes to a worker, one past its
        // time or too large is dropped.
        std::vector<Arriving> still;
        for (std::size_t i = 0; i < arriving.size(); ++i) {
            Arriving& a = arriving[i];
            if ((polled[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const long n = sockets::receiveNow(a.fd, chunk.data(), chunk.size());
                if (n == 0 || (n < 0 && !sockets::failedForNow())) {
                    sockets::closeSocket(a.fd);
                    continue;
                }
                if (n > 0) {
                    a.received.append(chunk.data(), static_cast<std::size_t>(n));
                }
                if (requestWhole(a.received, limits_.maxBodyBytes)) {
                    hand({a.fd, std::move(a.received)});
                    continue;
                }
                if (a.received.size() > maxRequest) {
                    answerAndClose(a.fd, "431 Request Header Fields Too Large",
                                   "the request's headers are too large");
                    continue;
                }
            }
            if (then >= a.deadline) {
                answerAndClose(a.fd, "408 Request Timeout",
                               "the request did not arrive whole in time");
                continue;
            }
            still.push_back(std::move(a));
        }
        arriving = std::move(still);
        if ((polled[0].revents & POLLIN) != 0) {
            while (arriving.size() < limits_.maxWaiting) {
                const sockets::Socket fd = sockets::acceptNext(http_->listeningSocket());
                if (fd == sockets::none) {
                    break;
                }
                arriving.push_back({fd, then + std::chrono::seconds(limits_.requestSeconds), {}});
            }
        }
    }
    for (const Arriving& a : arriving) {
        sockets::closeSocket(a.fd);
    }
    {
        const std::lock_guard lock(mutex_);
        // Viewers and answers being written end at once.
        for (const sockets::Socket fd : answering_) {
            sockets::shutdownBoth(fd);
        }
        readyChanged_.notify_all();
    }
    for (std::thread& w : workers) {
        w.join();
    }
    for (const Ready& r : ready_) {
        sockets::closeSocket(r.fd);
    }
    ready_.clear();
}

// The descriptor's ownership passes to the queue, and from there to the worker that takes it.
void LiveServer::hand(Ready ready) {
    const std::lock_guard lock(mutex_);
    ready_.push_back(std::move(ready));
    readyChanged_.notify_one();
}

void LiveServer::work() {
    for (;;) {
        Ready r;
        {
            std::unique_lock lock(mutex_);
            readyChanged_.wait(lock, [this] { return stopping_.load() || !ready_.empty(); });
            if (stopping_.load()) {
                return;
            }
            r = std::move(ready_.front());
            ready_.pop_front();
            answering_.insert(r.fd);
        }
        ReceivedStream stream(r.fd, std::move(r.received), limits_);
        http_->answer(stream);
        const std::lock_guard lock(mutex_);
        answering_.erase(r.fd);
        sockets::shutdownBoth(r.fd);
        sockets::closeSocket(r.fd);
    }
}

void LiveServer::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_.store(true);
        readyChanged_.notify_all();
    }
    wake_.wake();
}

void LiveServer::routes() {
    using httplib::Request;
    using httplib::Response;
    using httplib::Server;

    http_->set_pre_routing_handler([this](const Request& req, Response& res) {
        std::size_t headerBytes = 0;
        bool namesAreTokens = true;
        for (const auto& [name, value] : req.headers) {
            headerBytes += name.size() + value.size() + 4;
            namesAreTokens = namesAreTokens && isToken(name);
        }
        if (req.headers.size() > maxHeaderCount || headerBytes > maxHeaderBytes) {
            sendError(res, 431, "the request's headers are too large");
            return Server::HandlerResponse::Handled;
        }
        // A header's name is a token: "Transfer-Encoding : chunked" or a line folded onto the
        // one before it would be read as another header, or none, by another parser.
        if (!namesAreTokens) {
            sendError(res, 400,
                      "malformed request: a header's name holds a space or another character "
                      "that no header name may hold");
            return Server::HandlerResponse::Handled;
        }
        // One way to tell where the body ends, or two servers on the way may disagree.
        const std::size_t lengths = req.headers.count("Content-Length");
        const std::string length = req.get_header_value("Content-Length");
        if (req.has_header("Transfer-Encoding") || lengths > 1 ||
            (lengths == 1 &&
             (length.empty() || length.find_first_not_of("0123456789") != std::string::npos))) {
            sendError(res, 400,
                      "malformed request: give a body with one Content-Length and no "
                      "Transfer-Encoding");
            return Server::HandlerResponse::Handled;
        }
        if (lengths == 1 && (length.size() > 9 || std::stoul(length) > limits_.maxBodyBytes)) {
            sendError(res, 413, "the request body is too large");
            return Server::HandlerResponse::Handled;
        }
        // A page of another site that a browser reaches through a name resolving to this
        // machine (DNS rebinding) names its own host here.
        const std::string host = req.get_header_value("Host");
        if (req.headers.count("Host") != 1 || !hostAllowed(host, hosts_)) {
            sendError(res, 403,
                      "this server answers requests for its own address only (Host: loopback "
                      "or the address it listens on)");
            return Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            // Commands come from the page itself or from a program: a browser says where a
            // request comes from (Sec-Fetch-Site, Origin), a program says neither. A body is
            // JSON, which no page of another site can send without the browser asking first.
            const std::string site = req.get_header_value("Sec-Fetch-Site");
            const bool hasOrigin = req.has_header("Origin");
            if ((req.has_header("Sec-Fetch-Site") && site != "same-origin" && site != "none") ||
                (hasOrigin && req.get_header_value("Origin") != "http://" + host)) {
                sendError(res, 403,
                          "commands are taken from this server's own page or from a program, "
                          "not from another site's page");
                return Server::HandlerResponse::Handled;
            }
            if (lengths == 1 && length != "0") {
                std::string type = lowerCase(req.get_header_value("Content-Type"));
                type = type.substr(0, type.find(';'));
                type.erase(type.find_last_not_of(" \t") + 1);
                if (type != "application/json") {
                    sendError(res, 415, "the body must be JSON (Content-Type: application/json)");
                    return Server::HandlerResponse::Handled;
                }
            }
        }
        if (!token_.empty() && req.path.rfind("/api/", 0) == 0) {
            const std::string given = req.has_header("X-Adcboard-Token")
                                          ? req.get_header_value("X-Adcboard-Token")
                                          : req.get_param_value("token");
            if (!sameToken(given, token_)) {
                sendError(res, 403, "a token is needed: open the URL the program printed");
                return Server::HandlerResponse::Handled;
            }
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

    const auto serveAsset = [](const util::EmbeddedFile& a) {
        return [&a](const Request&, Response& res) {
            res.set_content(a.data.data(), a.data.size(), a.contentType);
            res.set_header("Cache-Control", "no-cache");
        };
    };
    // The page's own files and the plotting code it draws with.
    for (const auto table : {assets(), plots::files()}) {
        for (const util::EmbeddedFile& a : table) {
            std::string path = "/";
            path += a.name; // (not "/" + name: GCC 12 sees a false overlap in that at -O3)
            http_->Get(path, serveAsset(a));
            if (std::string_view(a.name) == "index.html") {
                http_->Get("/", serveAsset(a));
            }
        }
    }

    http_->Get("/api/status", [this](const Request&, Response& res) {
        json status = bench_.status();
        status["viewers"] = viewers_.load();
        status["viewer_limit"] = limits_.maxViewers;
        sendJson(res, 200, status);
    });
    http_->Get("/api/figures", [this](const Request&, Response& res) {
        const std::optional<std::string> figures = bench_.view().figures();
        if (!figures) {
            const std::string withheld = bench_.view().figuresWithheld();
            sendError(res, 503,
                      withheld.empty() ? "no figures yet: the first FFT record is still being taken"
                                       : "no figures for the latest record: " + withheld);
            return;
        }
        sendJsonText(res, 200, *figures);
    });
    // A range of the latest spectra, each viewer its own: the page asks for the range its plot
    // shows, and gets every bin of it when it holds no more than a trace's points.
    http_->Get("/api/spectrum", [this](const Request& req, Response& res) {
        const double nyquist = bench_.view().sampleRateHz() / 2;
        double range[2] = {0, nyquist};
        const char* names[2] = {"from_hz", "to_hz"};
        for (int i = 0; i < 2; ++i) {
            if (!req.has_param(names[i])) {
                continue;
            }
            const std::string text = req.get_param_value(names[i]);
            char* end = nullptr;
            // A decimal number (strtod would also take hexadecimal, "inf" and leading spaces).
            const bool decimal =
                !text.empty() &&
                (std::isdigit(static_cast<unsigned char>(text[0])) != 0 || text[0] == '.') &&
                text.find_first_not_of("0123456789.eE+-") == std::string::npos;
            const double v = decimal ? std::strtod(text.c_str(), &end) : -1;
            if (!decimal || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) {
                sendError(res, 400,
                          std::string("\"") + names[i] +
                              "\" must be a frequency in Hz, 0 or above");
                return;
            }
            range[i] = v;
        }
        if (!(range[0] < range[1])) {
            sendError(res, 400, "\"from_hz\" must be below \"to_hz\"");
            return;
        }
        if (range[0] >= nyquist) {
            sendError(res, 400,
                      "\"from_hz\" must be below half the sample rate (" + std::to_string(nyquist) +
                          " Hz): the spectrum ends there");
            return;
        }
        const std::optional<std::string> spectrum = bench_.view().spectrum(range[0], range[1]);
        if (!spectrum) {
            sendError(res, 503, "no spectrum yet: the first FFT record is still being taken");
            return;
        }
        sendJsonText(res, 200, *spectrum);
    });
    http_->Get("/api/view", [this](const Request&, Response& res) {
        const ViewSettings s = bench_.view().settings();
        json view{{"fft_size", s.fftSize},
                  {"window", analyse::windowName(s.window)},
                  {"averaging", s.averaging},
                  {"trigger_channel", s.triggerChannel ? json(*s.triggerChannel) : json(nullptr)}};
        view.update(scopeSettingsJson(s));
        sendJson(res, 200, view);
    });
    http_->Post(
        "/api/view", [this](const Request& req, Response& res, const httplib::ContentReader& read) {
            std::string body;
            if (!readBody(req, res, read, body)) {
                return;
            }
            bool reset = false;
            const std::lock_guard<std::mutex> oneAtATime(viewChange_);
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
        // Sent as it comes, the connection's end closing it: cpp-httplib copies each chunk of
        // a chunked answer twice, a megabyte per update and viewer, in the worker's own malloc
        // arena; written this way the shared update goes to the socket without a copy.
        res.set_content_provider(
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
        if (const auto refused = bench_.startRecording(r)) {
            sendError(res, refused->status, refused->message);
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
                    if (outcome.value("stopping", false)) {
                        outcome["message"] =
                            "asked to stop: the recording ends with the next samples, and none "
                            "have arrived for 5 s; GET /api/status says when it has ended";
                        sendJson(res, 202, outcome);
                        return;
                    }
                    sendJson(res, 200, outcome);
                });
}

} // namespace live
