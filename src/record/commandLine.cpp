/*
 * Turns argv into the options of one recording, or into an exit status with a message. CLI11 fills
 * local strings and the fields of a CommandLine; values that need more than a syntax check are
 * then examined by hand, and the first error ends the parse. The order matters: the rate is
 * settled before the length in seconds is judged against it, and --list returns ahead of the
 * checks that only a recording needs. No output file is opened here.
 */
#include "record/commandLine.h"

#include "adc/adcDevice.h"
#include "util/measureOptions.h"
#include "util/programName.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <sstream>

#ifndef ADCBOARD_VERSION
#define ADCBOARD_VERSION "0"
#endif

namespace record {

namespace {

// Longest recording asked for by length: 10^7 s (116 days); more is a typing error.
constexpr double maxSeconds = 1e7;
// This number has 13 digits, and the length test on the --samples text relies on that: a limit
// with more digits needs a wider test there.
constexpr std::uint64_t maxSamples = 1'000'000'000'000;

// A reachable rate: the whole number the ADC's listing gives, or its exact value (as the
// sidecar states it, e.g. 195312.5).
std::optional<std::uint32_t> reachableRate(const std::string& text,
                                           const std::vector<std::uint32_t>& rates) {
    // strtod stops at the first character it cannot use, so an end short of the text's end means
    // trailing matter, as in "195312.5x". An empty text would pass that test with the value 0,
    // hence its own check.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    for (const std::uint32_t r : rates) {
        // The exact rate comes from the register value this rate produces, through the same
        // function that recordToFile uses for the sidecar's rate.
        AdcDevice adc;
        adc.setSampleRate(r);
        const double exact = registerOneSampleRateHz(adc.crystalFrequency, adc.getRegister1Value());
        // The tolerance is relative: at 195312.5 Hz it is about 0.0002 Hz, which forgives rounding
        // in the text and little else. Either spelling returns the listed whole number, so the
        // rest of the program sees one form.
        if (value == static_cast<double>(r) || std::abs(value - exact) <= 1e-9 * exact) {
            return r;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                            std::ostream& err, int& exitStatus) {
    CommandLine cl;
    RecordOptions& o = cl.options;
    const std::string name = programName(argc > 0 ? argv[0] : nullptr, "adcboard-record");
    o.programName = name;
    const std::vector<std::uint32_t> rates = reachableSampleRates(AdcDevice{}.crystalFrequency);
    std::string rateList;
    for (const std::uint32_t r : rates) {
        rateList += (rateList.empty() ? "" : ", ") + std::to_string(r);
    }
    // Returns std::nullopt, so a failing check can print its message, set the status and leave in
    // a single return statement.
    const auto usageError = [&](const std::string& message) {
        err << name << ": " << message << "\nRun " << name << " --help for more information.\n";
        exitStatus = exitUsage;
        return std::nullopt;
    };

    CLI::App app{"Records the ADC's channels from the UM232H module into a WAV, RF64 or CSV file, "
                 "with a JSON sidecar (FILE.json) that gives the exact sample rate and every loss "
                 "of data.",
                 name};
    app.set_version_flag("--version", std::string("adcboard-record ") + ADCBOARD_VERSION);
    app.add_option("-o,--output", o.output, "Sample file to write (replaced if it exists)");
    // Both lengths are taken as text, so that the checks after the parse can refuse empty values
    // and trailing characters with messages of their own.
    std::string secondsText;
    std::string samplesText;
    auto* seconds = app.add_option("--seconds", secondsText, "Record this many seconds");
    auto* samples =
        app.add_option("--samples", samplesText, "Record this many samples per channel");
    seconds->excludes(samples);
    // Starts as the default rate, so a run without --rate goes through reachableRate as well.
    std::string rateText = std::to_string(o.rateHz);
    app.add_option("--rate", rateText,
                   "Sample rate in Hz, one of: " + rateList +
                       " (or its exact value, e.g. 195312.5)")
        ->capture_default_str();
    app.add_option("--channels", o.channels, "Channels to record, 1 to 8 (channels 0..N-1)")
        ->check(CLI::Range(1u, 8u))
        ->capture_default_str();
    auto* raw =
        app.add_option("--raw", o.raw, "Also keep the module's raw byte stream in this file");
    std::string format = "wav";
    app.add_option("--format", format,
                   "wav (becomes RF64 before 4 GiB), rf64, or csv (for short captures)")
        ->check(CLI::IsMember({"wav", "rf64", "csv"}))
        ->capture_default_str();
    std::string fullScaleText;
    auto* fullScale =
        app.add_option(
               "--full-scale", fullScaleText,
               "The peak voltage of a full-scale sine, for the sidecar (fullScaleVolts), so that "
               "adcboard-analyse gives noise in volts: VOLTS for every channel, or CH:VOLTS,...")
            ->type_name("VOLTS");
    app.add_flag("-q,--quiet", o.quiet,
                 "No progress line and no summary; losses and errors "
                 "are still reported");
    bool noRealtime = false;
    app.add_flag("--no-realtime", noRealtime,
                 "Do not ask for real-time scheduling and locked memory for the module's reader "
                 "(asked for by default, where the system allows it: see the README)");
    app.add_flag("--list", cl.list,
                 "List the FT232H modules attached and whether their CBUS "
                 "lines are set up for this bench, then exit");
    app.footer("Without --seconds or --samples the recording runs until Ctrl-C (or SIGTERM, or "
               "SIGHUP when the terminal closes).\n\nExit status: 0 recorded, nothing lost; 3 "
               "recorded, but data was lost (see the sidecar); 1 module, ADC or file error; 2 bad "
               "command line.");

    try {
        // CLI11 signals help and version requests with exceptions derived from ParseError. Their
        // handlers must stand before the general one, or --help would end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        exitStatus = app.exit(e, out, err);
        return std::nullopt;
    } catch (const CLI::CallForVersion& e) {
        exitStatus = app.exit(e, out, err);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        return usageError(e.what());
    }
    // Leaves before the rate, length and output checks, so --list works without -o.
    if (cl.list) {
        exitStatus = 0;
        return cl;
    }
    const auto rate = reachableRate(rateText, rates);
    if (!rate) {
        return usageError("the ADC cannot run at " + rateText +
                          " Hz with its 25 MHz crystal; reachable rates: " + rateList + " Hz");
    }
    o.rateHz = *rate;
    // An option given empty is no value: it must not read as left out ("until Ctrl-C").
    if (seconds->count() > 0) {
        char* end = nullptr;
        const double value = std::strtod(secondsText.c_str(), &end);
        // The shortest length is one period of the chosen rate, about 0.000041 s at 24414 Hz. An
        // empty text converts to 0 with end at its end, so it is this lower bound that refuses it.
        const double least = 1.0 / static_cast<double>(o.rateHz);
        if (end != secondsText.c_str() + secondsText.size() || !std::isfinite(value) ||
            value < least || value > maxSeconds) {
            std::ostringstream said;
            said << "--seconds " << secondsText << ": give a length from " << least
                 << " s (one sample at " << o.rateHz << " Hz) to " << maxSeconds << " s";
            return usageError(said.str());
        }
        o.seconds = value;
    }
    if (samples->count() > 0) {
        // Only digits are let through, because stoull would also take leading spaces and a sign.
        // At most 13 of them cannot overflow 64 bits, so stoull does not throw; anything else
        // becomes 0 and fails the range test.
        const bool digits = !samplesText.empty() &&
                            samplesText.find_first_not_of("0123456789") == std::string::npos;
        const std::uint64_t value =
            digits && samplesText.size() <= 13 ? std::stoull(samplesText) : 0;
        if (value < 1 || value > maxSamples) {
            return usageError("--samples " + samplesText +
                              ": give a whole number of samples from "
                              "1 to " +
                              std::to_string(maxSamples));
        }
        o.samples = value;
    }
    if (fullScale->count() > 0) {
        std::string error;
        const auto parsed = measureOptions::parseFullScale(fullScaleText, error);
        if (!parsed) {
            return usageError("--full-scale: " + error);
        }
        // Channels count from 0: with --channels 2, a voltage for channel 2 is refused, as the
        // recording holds 0 and 1. When highestChannel gives nothing, there is nothing to compare.
        if (const auto top = parsed->highestChannel(); top && *top >= o.channels) {
            return usageError("--full-scale names channel " + std::to_string(*top) +
                              "; the recording holds channels 0 to " +
                              std::to_string(o.channels - 1) + " (--channels " +
                              std::to_string(o.channels) + ")");
        }
        o.fullScale = *parsed;
    }
    // The recorder reads an empty raw name as "no raw file", so an empty value given on purpose
    // has to be caught here.
    if (raw->count() > 0 && o.raw.empty()) {
        return usageError("--raw: give a file name");
    }
    if (o.output.empty()) {
        return usageError("no output file: give one with -o FILE");
    }
    o.realtime = !noRealtime;
    // IsMember has already limited the text to three words, so the last branch can only be wav.
    o.format = format == "csv"    ? FileFormat::Csv
               : format == "rf64" ? FileFormat::Rf64
                                  : FileFormat::Wav;
    exitStatus = 0;
    return cl;
}

} // namespace record
