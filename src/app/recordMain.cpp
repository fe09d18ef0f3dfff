// adcboard-record: the ADC's channels streamed into a WAV (or RF64, or CSV) file until a length
// is reached or Ctrl-C, with a JSON sidecar. See --help, and "Record" in the README.
//
// Standard output carries only what --help, --version and --list print. The board code shared
// with the fixed run prints its progress lines on standard output; here they are sent to
// standard error with the recorder's own messages (or dropped with --quiet).
#include "record/commandLine.h"
#include "record/module.h"
#include "record/recorder.h"
#include "util/programStart.h"
#include "util/stopRequests.h"

#include <atomic>
#include <cstdio>
#include <iostream>

#if defined(_WIN32)
#include <io.h>
#define dup2 _dup2
#define fileno _fileno
#define isatty _isatty
#else
#include <unistd.h>
#endif

namespace {

int listModules(const std::string& program) {
    FT_STATUS status = FT_OK;
    const auto modules = record::listModules(status);
    if (status != FT_OK) {
        std::fprintf(stderr, "%s: cannot list the modules (driver status %u)\n", program.c_str(),
                     static_cast<unsigned>(status));
        return record::exitDeviceOrFile;
    }
    if (modules.empty()) {
        std::printf("No FTDI module attached.\n");
        return record::exitComplete;
    }
    std::printf("%-5s %-24s %-16s %s\n", "index", "description", "serial",
                "CBUS lines for this bench");
    for (const auto& m : modules) {
        const char* lines = m.type != FT_DEVICE_232H ? "not an FT232H"
                            : m.openElsewhere        ? "unknown: in use by another program"
                            : !m.eepromRead          ? "unknown: EEPROM not readable"
                            : m.linesSetUp           ? "set up (EEPROM)"
                                                     : "not set up: adcboard-record programs them";
        std::printf("%-5u %-24s %-16s %s\n", m.index, m.description.c_str(), m.serialNumber.c_str(),
                    lines);
    }
    return record::exitComplete;
}

} // namespace

int main(int argc, char** argv) {
    const ProgramStart programStart(argc, argv);
    int exitStatus = 0;
    const auto commandLine = record::parseCommandLine(argc, argv, std::cout, std::cerr, exitStatus);
    if (!commandLine) {
        return exitStatus;
    }
    if (commandLine->list) {
        return listModules(commandLine->options.programName);
    }
    record::RecordOptions options = commandLine->options;
    options.progress = !options.quiet && isatty(fileno(stderr)) != 0;

    std::fflush(stdout);
    if (options.quiet) {
#if defined(_WIN32)
        const bool redirected = std::freopen("NUL", "w", stdout) != nullptr;
#else
        const bool redirected = std::freopen("/dev/null", "w", stdout) != nullptr;
#endif
        (void)redirected;
    } else {
        dup2(fileno(stderr), fileno(stdout));
        // Line by line, in step with the recorder's own messages.
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }

    static std::atomic<bool> stop{false};
    // Ctrl-C, a signal or (on Windows) the console window closed: the recording is finished,
    // and a handler that holds the process for it let go, before main returns.
    const stopRequests::Handled handled(stop);
    return record::recordToFile(options, stop, stderr).exitStatus;
}
