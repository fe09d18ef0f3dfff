// adcboard-live: the ADC's channels live in a browser, with the analyser's figures, and
// recordings through an HTTP API. See --help, and "Live bench" in the README.
//
// Standard output carries only what --help and --version print; the board code shared with the
// fixed run prints its progress lines there, and they are sent to standard error with the
// program's own messages (or dropped with --quiet).
#include "adc/adcDevice.h"
#include "live/bench.h"
#include "live/server.h"
#include "util/browser.h"
#include "util/measureOptions.h"
#include "util/processes.h"
#include "util/programName.h"
#include "util/programStart.h"
#include "util/stopRequests.h"
#include "util/utf8Names.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include <unistd.h>

#ifndef ADCBOARD_VERSION
// Used when the build defines no version. It has to stay a string literal, because --version joins
// it to the program name as text.
#define ADCBOARD_VERSION "0"
#endif

namespace {

// These three values are also spelled out in the --help footer, so a change here needs the same
// change there.
constexpr int exitOk = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

// Handed to the stop handling in main, which then reads it twice: once after the module is set up,
// and again for as long as bench.run streams. It is atomic because it can be set while main is
// busy elsewhere.
std::atomic<bool> stopFlag{false};

// 128 random bits as hex: the token a non-loopback listener asks for.
std::string newToken() {
    std::random_device random;
    std::string token;
    // Each draw gives 32 bits, written as 8 hex digits, so four of them make a token of 32
    // characters.
    for (int i = 0; i < 4; ++i) {
        // Eight digits and the terminating null. The zero padding in the format keeps the length
        // fixed: 0x1f becomes 0000001f.
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

// "HOST:PORT", "[V6]:PORT"; false when it is neither.
bool splitListen(const std::string& text, std::string& host, int& port) {
    // The last colon is the separator, so the colons inside an IPv6 address stay with the host:
    // "[::1]:8421" splits into "[::1]" and "8421". A text such as ":8421", with no host before the
    // colon, is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = text.substr(0, colon);
    // The brackets belong to the notation and not to the address, so "[::1]" is passed on as
    // "::1". They are put back when the URLs are built.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string p = text.substr(colon + 1);
    // Digits only, and at most five of them, so std::stoi below can neither throw nor overflow:
    // the largest value it sees is 99999. Signs and spaces are refused here too.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // The port is stored before its range is checked, so a caller must not use host or port after
    // a false return. 65536 fails, while 0 passes.
    port = std::stoi(p);
    return port <= 65535;
}

} // namespace

int main(int argc, char** argv) {
    const ProgramStart programStart(argc, argv);
    // Computed before the options are declared, because the list goes into the help text of --rate
    // as well as into the check after parsing.
    const std::vector<std::uint32_t> rates = reachableSampleRates(AdcDevice{}.crystalFrequency);
    std::string rateList;
    for (const std::uint32_t r : rates) {
        rateList += (rateList.empty() ? "" : ", ") + std::to_string(r);
    }
    const std::string name = programName(argc > 0 ? argv[0] : nullptr, "adcboard-live");
    // Prints the message and returns the exit status, so a caller can end main with "return
    // usageError(...)".
    const auto usageError = [&](const std::string& message) {
        std::cerr << name << ": " << message << "\nRun " << name
                  << " --help for more information.\n";
        return exitUsage;
    };
    // The options below are bound by reference to these variables. Parsing writes straight into
    // them, and the values they hold when an option is added are the defaults --help shows.
    live::LiveOptions options;
    options.programName = name;
    std::string listen = "127.0.0.1:8421";
    std::string recordDir = ".";
    bool openPage = false;
    CLI::App app{"Streams the ADC's channels from the UM232H module and shows them live in a "
                 "browser: level meters, scope, spectra and the analyser's figures; recordings "
                 "(WAV, RF64, CSV with the recorder's JSON sidecar) through the page or the "
                 "HTTP API.",
                 name};
    app.set_version_flag("--version", name + " " + ADCBOARD_VERSION);
    app.add_option("--listen", listen,
                   "Address and port to serve on; an address other than loopback needs the "
                   "token in the printed URL")
        ->capture_default_str();
    app.add_option("--rate", options.rateHz, "Sample rate in Hz, one of: " + rateList)
        ->capture_default_str();
    app.add_option("--channels", options.channels, "Channels to stream, 1 to 8 (0..N-1)")
        ->check(CLI::Range(1, 8))
        ->capture_default_str();
    app.add_option("--record-dir", recordDir, "Folder for recordings made through the API")
        // CLI::ExistingDirectory, for a UTF-8 name (it reads the name in the process's code
        // page on Windows).
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // With an error code passed in, status does not throw for a missing or unreadable
                // name. A validator reports through its return value: an empty string accepts the
                // text, anything else is the error message.
                std::error_code ec;
                const auto status = std::filesystem::status(utf8::path(text), ec);
                if (!std::filesystem::exists(status)) {
                    return "Directory does not exist: " + text;
                }
                return std::filesystem::is_directory(status)
                           ? std::string()
                           : "Directory is actually a file: " + text;
            },
            "DIR"))
        ->capture_default_str();
    app.add_option("--max-record-seconds", options.maxRecordSeconds,
                   "Longest recording the API starts (one asked for without a length stops "
                   "there); one the record folder's free space cannot hold is refused too")
        ->check(CLI::Range(1.0, 1e7))
        ->capture_default_str();
    live::ServerLimits limits;
    app.add_option("--max-viewers", limits.maxViewers,
                   "Event streams served at once (each page open in a browser holds one; the "
                   "tabs of one browser share one); more are answered 503 and retry. At most "
                   "32: each holds one of the server's 40 threads")
        ->check(CLI::Range(1, 32))
        ->capture_default_str();
    std::string fullScaleText;
    std::optional<measureOptions::FullScale> fullScale;
    app.add_option("--full-scale", fullScaleText,
                   "The peak voltage of a full-scale sine, for noise in volts and nV/sqrt(Hz) "
                   "and the recordings' sidecars: VOLTS for every channel, or CH:VOLTS,...")
        ->type_name("VOLTS")
        ->check([&fullScale](const std::string& text) -> std::string {
            // The check also keeps the parsed result, so the text is not parsed again later.
            // Whether its channels are in the stream has to wait until parsing ends, since
            // --channels may come later on the command line.
            std::string error;
            fullScale = measureOptions::parseFullScale(text, error);
            return fullScale ? std::string() : error;
        });
    // The value alone cannot tell "--reference 0" from no --reference at all, so the option's
    // pointer is kept and its count is asked after parsing.
    unsigned reference = 0;
    CLI::Option* referenceOption =
        app.add_option("--reference", reference,
                       "The channel the others' gain, phase and delay are measured against "
                       "(default: the lowest channel with a tone)")
            ->check([](const std::string& text) -> std::string {
                // Nine digits at most, so the number fits in 32 bits: 999999999 does, while a
                // ten-digit number might not.
                if (text.empty() || text.size() > 9 ||
                    text.find_first_not_of("0123456789") != std::string::npos) {
                    return "must be a channel number, 0 for the first: " + text;
                }
                return {};
            });
    app.add_flag("--open", openPage, "Open the page in the system's browser");
    app.add_flag("--quiet", options.quiet, "Print only errors (and the URL)");
    bool noRealtime = false;
    app.add_flag("--no-realtime", noRealtime,
                 "Do not ask for real-time scheduling and locked memory for the module's reader "
                 "(asked for by default, where the system allows it: see docs/live.md)");
    app.footer("It runs until Ctrl-C, SIGTERM or SIGHUP; a recording in progress is finished "
               "first.\n\nExit status: 0 ended by a signal; 1 module, ADC, address, record "
               "folder or stream error; 2 bad command line.");
    try {
        // Help and version requests arrive as exceptions derived from ParseError. Their handlers
        // must stay ahead of the general one, or --help would end as a usage error with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usageError(e.what());
    }
    if (std::find(rates.begin(), rates.end(), options.rateHz) == rates.end()) {
        return usageError("the ADC cannot run at " + std::to_string(options.rateHz) +
                          " Hz with its 25 MHz crystal; reachable rates: " + rateList + " Hz");
    }
    if (fullScale) {
        // Channels count from 0, so with --channels 4 the highest allowed is 3 and naming channel
        // 4 is refused. When there is no highest channel to compare, the check is skipped.
        if (const auto top = fullScale->highestChannel(); top && *top >= options.channels) {
            return usageError("--full-scale names channel " + std::to_string(*top) +
                              "; the stream holds channels 0 to " +
                              std::to_string(options.channels - 1) + " (--channels " +
                              std::to_string(options.channels) + ")");
        }
        options.fullScale = *fullScale;
    }
    if (referenceOption->count() > 0) {
        if (reference >= options.channels) {
            return usageError("--reference names channel " + std::to_string(reference) +
                              "; the stream holds channels 0 to " +
                              std::to_string(options.channels - 1) + " (--channels " +
                              std::to_string(options.channels) +
                              "): name one of them, or leave --reference out");
        }
        options.reference = reference;
    }
    std::string host;
    int port = 0;
    if (!splitListen(listen, host, port)) {
        return usageError("--listen wants ADDRESS:PORT, e.g. 127.0.0.1:8421");
    }
    // Resolved against the working directory at start, so the default "." becomes a full path.
    options.recordFolder = std::filesystem::absolute(utf8::path(recordDir));
    options.realtime = !noRealtime;

    // Anything still buffered must leave before standard output is pointed elsewhere, or it would
    // come out at the new target.
    std::fflush(stdout);
    if (options.quiet) {
        const bool redirected = std::freopen(processes::nullDevice(), "w", stdout) != nullptr;
        (void)redirected;
    } else {
        // Redirects the descriptor itself, so everything written to standard output lands where
        // standard error goes. Line buffering then lets each progress line appear as it is
        // completed, even when the target is a file.
        dup2(fileno(stderr), fileno(stdout));
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    // Ctrl-C, SIGTERM, SIGHUP or (on Windows) the console window closed: a recording in
    // progress is finished, and a handler that holds the process for it let go, before main
    // returns.
    const stopRequests::Handled handled(stopFlag);

    processes::keepFreedBlocks();
    live::LiveBench bench(options, stderr);
    // An empty token stands for a loopback listener, and the URLs below then carry no token part.
    const std::string token = live::isLoopback(host) ? std::string() : newToken();
    live::LiveServer server(bench, options.recordFolder, token, limits);
    std::string error;
    // Binding comes before the module is opened, so an address that cannot be used ends the
    // program without setting up the hardware.
    if (!server.bind(host, port, error)) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
        return exitFailure;
    }
    if (!bench.open()) {
        return exitFailure;
    }
    // A stop that came while the module was being set up: nothing is served, no address said.
    if (stopFlag.load()) {
        return exitOk;
    }
    // For a wildcard address, one URL for each address of this machine; the token in the
    // fragment, which the browser keeps to itself.
    std::vector<std::string> urls;
    for (const std::string& a : live::reachableAddresses(host)) {
        const std::string shown = a.find(':') != std::string::npos ? "[" + a + "]" : a;
        urls.push_back("http://" + shown + ":" + std::to_string(server.port()) + "/" +
                       (token.empty() ? "" : "#token=" + token));
    }
    // This return also guards the urls.front() calls below, which need at least one entry.
    if (urls.empty()) {
        std::fprintf(stderr, "%s: %s has no address of this machine to open\n", name.c_str(),
                     host.c_str());
        return exitFailure;
    }
    std::fprintf(stderr, "%s: %u channels at %.4f Hz; open %s\n", name.c_str(), options.channels,
                 bench.sampleRateHz(), urls.front().c_str());
    for (std::size_t i = 1; i < urls.size(); ++i) {
        std::fprintf(stderr, "%s: or %s\n", name.c_str(), urls[i].c_str());
    }
    std::fflush(stderr);
    const std::string& url = urls.front();
    // Serving gets its own thread because bench.run occupies this one. From here on main must not
    // return before the join: destroying a thread that is still joinable terminates the program.
    std::thread serving([&server] { server.serve(); });
    if (openPage && !openInBrowser(url)) {
        std::fprintf(stderr, "%s: cannot start a browser; open %s\n", name.c_str(), url.c_str());
    }
    // Blocks while the bench runs. Afterwards the order matters: stop lets serve return, join
    // waits for that, and only then may server and bench be destroyed, server first as it was
    // built on bench.
    const int status = bench.run(stopFlag);
    server.stop();
    serving.join();
    return status == 0 ? exitOk : exitFailure;
}
