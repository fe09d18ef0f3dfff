// adcboard: one fixed run of the bench. Opens the UM232H, rewrites its EEPROM so four CBUS
// lines are I/O, configures the ADC over the bit-banged control port for 24414 Hz, reads one
// block of the ADC's stream into dataBuffer.txt and closes the module.
//
// Without arguments: the run. Failures are reported on standard output as they happen and the
// run always goes on to its end; the exit status is 0 in every case. --help and --version print
// and exit without touching any module; any other argument is refused (exit 2) before anything
// is touched, since the run rewrites the module's EEPROM.
//
// The two flags are read by hand: a command-line library would map its code into every run,
// whose memory is budgeted (scripts/bench.sh).
#include "board/adcBoard.h"
#include "util/programName.h"
#include "util/programStart.h"

#include <cstdio>
#include <string>
#include <string_view>

#ifndef ADCBOARD_VERSION
#define ADCBOARD_VERSION "0"
#endif

namespace {

constexpr int exitUsage = 2;

#ifdef ADCBOARD_SIMULATED
constexpr const char* bench = "the simulated bench: no hardware, a model of the module and the "
                              "ADC\nanswers every library call";
#else
constexpr const char* bench = "a UM232H (FT232H) module with the ADC board attached";
#endif

void printHelp(std::string_view name) {
    const int width = static_cast<int>(name.size());
    std::printf("Usage: %.*s [--help | --version]\n\n", width, name.data());
    std::printf(
        "One fixed run on %s.\n\n"
        "It opens the module, rewrites its EEPROM so that four CBUS lines are I/O (its serial\n"
        "number included), sets the ADC up over its control port for 24414 Hz, reads one block\n"
        "of its stream into dataBuffer.txt in the current folder and closes the module. Every\n"
        "step is reported on standard output as it happens; a step that fails is reported and\n"
        "the run goes on to its end.\n\n"
        "The run takes no arguments. To record the ADC's channels use adcboard-record.\n\n"
        "Options:\n"
        "  -h, --help     print this help and exit, touching no module\n"
        "      --version  print the version and exit, touching no module\n\n"
        "Exit status:\n"
        "  0  the run went to its end (read its lines for the steps that failed)\n"
        "  2  bad command line: nothing was run and no module was touched\n",
        bench);
}

} // namespace

int main(int argc, char** argv) {
    const ProgramStart programStart(argc, argv);
    const std::string name = programName(argc > 0 ? argv[0] : nullptr, "adcboard");
    const int width = static_cast<int>(name.size());
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else {
            std::fprintf(stderr,
                         "%.*s: unexpected argument '%s': the run takes none, so nothing was "
                         "done\nUsage: %.*s [--help | --version]\n",
                         width, name.data(), argv[i], width, name.data());
            return exitUsage;
        }
    }
    if (help) {
        printHelp(name);
        return 0;
    }
    if (version) {
        std::printf("%.*s %s\n", width, name.data(), ADCBOARD_VERSION);
        return 0;
    }
    {
        // The board is a little over 256 KiB, almost all of it the receive buffer. Linux gives
        // the main thread 8 MiB of stack by default; Windows gives it only what the executable
        // reserves, so the Windows builds reserve 3,000,000 bytes (adcboard_add_tool in
        // CMakeLists.txt).
        AdcBoard board;
        board.initialize();
        board.capture();
    }
    return 0;
}
