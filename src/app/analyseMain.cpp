// adcboard-analyse: the figures of an ADC characterisation from a recording.
#include "analyse/figures.h"
#include "analyse/recording.h"
#include "analyse/report.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>

namespace {

// Exit statuses, also listed in --help.
enum Exit : int {
    ok = 0,
    fileError = 1,  // the recording cannot be read
    usageError = 2, // bad options
    tooShort = 3,   // the recording does not hold the samples the options ask for
    outputError = 4 // a report cannot be written
};

constexpr const char* footer = R"(Exit status: 0 done; 1 the recording cannot be read (missing, not
audio); 2 bad options; 3 the recording is shorter than --start plus --averages x --fft-size;
4 the JSON or HTML report cannot be written.)";

bool writeFile(const std::string& path, const auto& write) {
    std::ofstream out(path, std::ios::binary);
    if (out) {
        write(out);
        out.flush();
    }
    if (!out) {
        std::cerr << "adcboard-analyse: cannot write " << path
                  << ": check that its folder exists and is writable\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Measures an ADC recording: DC, RMS, the fundamental, SNR, THD, THD+N, SINAD, "
                 "SFDR, ENOB, the noise floor and the crosstalk between channels, by FFT."};
    app.footer(footer);
    std::string file;
    std::size_t fftSize = 65536;
    std::size_t averages = 1;
    double startSeconds = 0;
    std::string windowText = "bh7";
    double sampleRate = 0;
    std::string jsonPath;
    std::string htmlPath;
    app.add_option("FILE", file,
                   "Recording: WAV or RF64 (24-bit; 16-bit and float are scaled "
                   "to the same full scale)")
        ->required();
    app.add_option("--fft-size", fftSize, "Samples per FFT record, a power of two")
        ->check([](const std::string& text) -> std::string {
            std::size_t n = 0;
            try {
                n = std::stoull(text);
            } catch (const std::exception&) {
                return "not a number: " + text;
            }
            if (n < 64 || n > (std::size_t{1} << 26) || (n & (n - 1)) != 0) {
                return "must be a power of two from 64 to 67108864: " + text;
            }
            return {};
        })
        ->capture_default_str();
    app.add_option("--averages", averages, "Consecutive records whose power spectra are averaged")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
        ->capture_default_str();
    app.add_option("--start", startSeconds,
                   "Seconds into the recording where the first record "
                   "starts")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--window", windowText, "bh7 (7-term Blackman-Harris), hann or flattop")
        ->check(CLI::IsMember({"bh7", "hann", "flattop"}))
        ->capture_default_str();
    app.add_option("--sample-rate", sampleRate,
                   "Sample rate in Hz, in place of the sidecar's or the WAV header's")
        ->check(CLI::PositiveNumber);
    app.add_option("--json", jsonPath, "Write the figures as JSON to this file");
    app.add_option("--report", htmlPath, "Write a self-contained HTML report to this file");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return usageError;
    }

    try {
        analyse::Recording recording(file);
        if (!recording.sidecarWarning().empty()) {
            std::cerr << "adcboard-analyse: " << recording.sidecarWarning() << '\n';
        }
        if (!recording.is24Bit()) {
            std::cerr << "adcboard-analyse: note: " << file << " holds " << recording.sampleFormat()
                      << " samples, not the converter's 24 bits: they are scaled to the same "
                         "full scale, and codes are 24-bit codes\n";
        }
        analyse::Settings settings;
        settings.sampleRateHz = sampleRate > 0 ? sampleRate : recording.sampleRateHz();
        settings.fftSize = fftSize;
        settings.records = averages;
        settings.window = *analyse::windowFromName(windowText);
        const auto first =
            static_cast<std::int64_t>(std::llround(startSeconds * settings.sampleRateHz));
        const auto needed = static_cast<std::int64_t>(fftSize * averages);
        if (first + needed > recording.frames()) {
            std::cerr << "adcboard-analyse: " << file << " has " << recording.frames()
                      << " samples per channel; the analysis needs " << needed << " (--averages "
                      << averages << " x --fft-size " << fftSize << ") from sample " << first
                      << " (--start " << startSeconds << " s): use a smaller --fft-size, fewer "
                      << "--averages or an earlier --start\n";
            return tooShort;
        }
        // The window and the FFT plan take a while to compute: another thread builds them
        // while the file is read.
        std::future<std::unique_ptr<analyse::SpectrumAnalyser>> analyser =
            std::async(std::launch::async, [&settings] {
                return std::make_unique<analyse::SpectrumAnalyser>(settings.window,
                                                                   settings.fftSize);
            });
        const std::vector<std::vector<double>> samples = recording.read(first, needed);
        const analyse::Analysis analysis =
            analyse::analyseChannels(samples, settings, *analyser.get());
        analyse::Source source{file,
                               recording.container(),
                               recording.sampleFormat(),
                               sampleRate <= 0 && recording.rateFromSidecar(),
                               first,
                               recording.sidecar(),
                               {}};
        for (const std::int64_t loss : recording.lossSamples()) {
            // A gap at the first analysed sample lies before it.
            if (loss > first && loss < first + needed) {
                source.notes.push_back("the recording lost data just before sample " +
                                       std::to_string(loss) +
                                       ", inside the analysed samples: the gap shows in every "
                                       "figure; choose another --start");
            }
        }
        if (!recording.is24Bit()) {
            source.notes.push_back(recording.sampleFormat() +
                                   " samples, scaled to the converter's 24-bit full scale");
        }
        analyse::printTable(analysis, source, std::cout);
        if (!jsonPath.empty() && !writeFile(jsonPath, [&](std::ostream& out) {
                out << analyse::toJson(analysis, source).dump(2) << '\n';
            })) {
            return outputError;
        }
        if (!htmlPath.empty() && !writeFile(htmlPath, [&](std::ostream& out) {
                analyse::writeHtml(analysis, source, samples, out);
            })) {
            return outputError;
        }
    } catch (const analyse::FileError& e) {
        std::cerr << "adcboard-analyse: " << e.what() << '\n';
        return fileError;
    }
    return ok;
}
