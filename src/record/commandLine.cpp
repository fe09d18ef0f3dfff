#include "record/commandLine.h"

#include "adc/adcDevice.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>

#ifndef ADCBOARD_VERSION
#define ADCBOARD_VERSION "0"
#endif

namespace record {

std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                            std::ostream& err, int& exitStatus) {
    CommandLine cl;
    RecordOptions& o = cl.options;
    const std::vector<std::uint32_t> rates = reachableSampleRates(AdcDevice{}.crystalFrequency);
    std::string rateList;
    for (const std::uint32_t r : rates) {
        rateList += (rateList.empty() ? "" : ", ") + std::to_string(r);
    }

    CLI::App app{"Records the ADC's channels from the UM232H module into a WAV, RF64 or CSV file, "
                 "with a JSON sidecar (FILE.json) that gives the exact sample rate and every loss "
                 "of data.\n\nExit status: 0 recorded, nothing lost; 3 recorded, but data was "
                 "lost (see the sidecar); 1 module, ADC or file error; 2 bad command line.",
                 "adcboard-record"};
    app.set_version_flag("--version", std::string("adcboard-record ") + ADCBOARD_VERSION);
    app.add_option("-o,--output", o.output, "Sample file to write (replaced if it exists)");
    auto* seconds = app.add_option("--seconds", o.seconds, "Record this many seconds")
                        ->check(CLI::PositiveNumber);
    auto* samples = app.add_option("--samples", o.samples, "Record this many samples per channel")
                        ->check(CLI::PositiveNumber);
    seconds->excludes(samples);
    app.add_option("--rate", o.rateHz, "Sample rate in Hz, one of: " + rateList)
        ->capture_default_str();
    app.add_option("--channels", o.channels, "Channels to record, 1 to 8 (channels 0..N-1)")
        ->check(CLI::Range(1u, 8u))
        ->capture_default_str();
    app.add_option("--raw", o.raw, "Also keep the module's raw byte stream in this file");
    std::string format = "wav";
    app.add_option("--format", format,
                   "wav (becomes RF64 before 4 GiB), rf64, or csv (for short captures)")
        ->check(CLI::IsMember({"wav", "rf64", "csv"}))
        ->capture_default_str();
    app.add_flag("-q,--quiet", o.quiet,
                 "No progress line and no summary; losses and errors "
                 "are still reported");
    app.add_flag("--list", cl.list,
                 "List the FT232H modules attached and whether their CBUS "
                 "lines are set up for this bench, then exit");
    app.footer("Without --seconds or --samples the recording runs until Ctrl-C.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        exitStatus = app.exit(e, out, err);
        if (exitStatus != 0) {
            exitStatus = exitUsage;
        }
        return std::nullopt;
    }
    if (cl.list) {
        return cl;
    }
    if (std::find(rates.begin(), rates.end(), o.rateHz) == rates.end()) {
        err << "adcboard-record: the ADC cannot run at " << o.rateHz
            << " Hz with its 25 MHz crystal; reachable rates: " << rateList << " Hz\n";
        exitStatus = exitUsage;
        return std::nullopt;
    }
    if (o.output.empty()) {
        err << "adcboard-record: no output file: give one with -o FILE (see --help)\n";
        exitStatus = exitUsage;
        return std::nullopt;
    }
    o.format = format == "csv"    ? FileFormat::Csv
               : format == "rf64" ? FileFormat::Rf64
                                  : FileFormat::Wav;
    exitStatus = 0;
    return cl;
}

} // namespace record
