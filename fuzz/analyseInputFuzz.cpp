// What the analyser reads from outside: a recording's bytes (WAV, RF64 or anything libsndfile
// opens), through libsndfile's virtual I/O, and its JSON sidecar; then the figures, the JSON
// document, the table and the HTML report computed on what comes out.
//
// Input: bytes 0..1 the sidecar's length L (little-endian; 0xFFFF: no sidecar), then L bytes
// of sidecar text (as many as there are), then the recording's bytes. Whatever the input, the
// reader either refuses it with a FileError or hands out samples whose figures are finite
// numbers or empty, never NaN; anything else aborts with a description. The sidecar's text is
// also read as --full-scale and --band would read it: accepted only as plausible volts and a
// band from 0 up, and a band within half the rate is applied. The whole file is also measured
// in blocks (--every) around the sidecar's gaps: each block is measured or left out.
#include "analyse/figures.h"
#include "analyse/fullScale.h"
#include "analyse/recording.h"
#include "analyse/report.h"
#include "analyse/series.h"
#include "util/measureOptions.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void expectFinite(const std::optional<double>& v, const char* name, unsigned channel) {
    if (v && !std::isfinite(*v)) {
        fail(std::string(name) + " of channel " + std::to_string(channel) + " is not finite");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t length = data[0] | (std::size_t{data[1]} << 8);
    const std::size_t text = length == 0xFFFF ? 0 : std::min(length, size - 2);
    std::optional<std::string> sidecar;
    if (length != 0xFFFF) {
        sidecar = std::string(reinterpret_cast<const char*>(data + 2), text);
    }
    std::vector<unsigned char> bytes(data + 2 + text, data + size);
    std::optional<measureOptions::Band> band;
    std::optional<measureOptions::FullScale> fullScale;
    if (sidecar) {
        std::string error;
        fullScale = measureOptions::parseFullScale(*sidecar, error);
        if (fullScale) {
            for (unsigned c = 0; c <= measureOptions::maxChannelNumber; ++c) {
                if (const auto v = fullScale->of(c); v && !measureOptions::plausibleVolts(*v)) {
                    fail("--full-scale took " + std::to_string(*v) + " V");
                }
            }
        } else if (error.empty()) {
            fail("--full-scale refused without a message");
        }
        error.clear();
        band = measureOptions::parseBand(*sidecar, error);
        if (band && !(band->loHz >= 0 && band->loHz < band->hiHz && std::isfinite(band->hiHz))) {
            fail("--band took " + std::to_string(band->loHz) + ":" + std::to_string(band->hiHz));
        }
        if (!band && error.empty()) {
            fail("--band refused without a message");
        }
    }
    try {
        analyse::Recording recording("fuzz.wav", std::move(bytes), sidecar);
        // A few records' worth, whatever the header claims: a short file or a lying header
        // ends the read with a FileError.
        constexpr std::int64_t fftSize = 64;
        if (recording.frames() < fftSize || recording.channels() > 64) {
            return 0;
        }
        const std::int64_t records = std::min<std::int64_t>(recording.frames() / fftSize, 4);
        analyse::Settings settings;
        settings.sampleRateHz = recording.sampleRateHz();
        if (!(settings.sampleRateHz >= analyse::minSampleRateHz &&
              settings.sampleRateHz <= analyse::maxSampleRateHz)) {
            settings.sampleRateHz = 1000; // the program asks for --sample-rate here
        }
        settings.fftSize = fftSize;
        settings.records = static_cast<std::size_t>(records);
        settings.sampleBits = recording.sampleBits();
        settings.transfer = analyse::TransferSettings{fftSize, std::nullopt};
        if (band && band->hiHz <= settings.sampleRateHz / 2) {
            settings.band = band;
        }
        std::string warning;
        settings.fullScaleVolts =
            fullScale ? analyse::fullScalePerChannel(*fullScale, recording.channels())
                      : analyse::fullScaleFromSidecar(recording.sidecar(), recording.channels(),
                                                      recording.frames(), "fuzz.wav.json", warning);
        for (const double v : settings.fullScaleVolts) {
            if (v != 0 && !measureOptions::plausibleVolts(v)) {
                fail("a full scale of " + std::to_string(v) + " V was used");
            }
        }
        const std::vector<std::vector<double>> samples = recording.read(0, records * fftSize);
        analyse::Analysis a = analyse::analyseChannels(samples, settings);
        for (const analyse::ChannelFigures& f : a.channels) {
            for (const auto& [v, name] : {std::pair{f.dcDbfs, "DC"},
                                          {f.rmsDbfs, "RMS"},
                                          {f.peakDbfs, "peak"},
                                          {f.fundamentalHz, "fundamental Hz"},
                                          {f.fundamentalDbfs, "fundamental dBFS"},
                                          {f.snrDb, "SNR"},
                                          {f.thdDb, "THD"},
                                          {f.thdnDb, "THD+N"},
                                          {f.sinadDb, "SINAD"},
                                          {f.sfdrDb, "SFDR"},
                                          {f.enobBits, "ENOB"},
                                          {f.noiseDbfs, "noise"},
                                          {f.dynamicRangeDb, "dynamic range"}}) {
                expectFinite(v, name, f.channel);
            }
            if (f.noise) {
                const analyse::NoiseFigures& n = *f.noise;
                for (const auto& [v, name] : {std::pair{n.rmsUv, "noise uV"},
                                              {n.peakToPeakUv, "peak-to-peak uV"},
                                              {n.densityNvPerRtHz, "density nV"},
                                              {n.densityDbfsPerHz, "density dBFS/Hz"},
                                              {n.effectiveBits, "effective bits"},
                                              {n.noiseFreeBits, "noise-free bits"},
                                              {n.noiseADbfs, "A-weighted noise"},
                                              {n.snrADb, "A-weighted SNR"},
                                              {n.dynamicRangeADb, "A-weighted DR"}}) {
                    expectFinite(v, name, f.channel);
                }
            }
            if (f.tone && !f.fundamentalDbfs) {
                fail("channel " + std::to_string(f.channel) + " has a tone without a level");
            }
        }
        // The whole file in blocks of two records (--every), around the sidecar's gaps: at
        // most 64 blocks, so that a long file does not take the fuzzer's time.
        const std::int64_t blockSamples =
            std::max<std::int64_t>(2 * fftSize, recording.frames() / 64 + 1);
        const double blockSeconds = static_cast<double>(blockSamples) / settings.sampleRateHz;
        const analyse::SeriesPlan plan =
            analyse::planSeries(recording.frames(), settings.sampleRateHz, blockSeconds, fftSize,
                                recording.losses(), recording.damage(), recording.path());
        if (plan.refusal.empty()) {
            const analyse::SpectrumAnalyser analyser(settings.window, settings.fftSize);
            a.series = std::make_shared<const analyse::Series>(
                analyse::measureSeries(recording, plan, settings, blockSeconds,
                                       analyse::seriesReference(settings, a.channels), analyser));
            if (a.series->blocks.size() + a.series->skipped.size() != plan.blocks.size()) {
                fail("--every measured " + std::to_string(a.series->blocks.size()) +
                     " blocks and left out " + std::to_string(a.series->skipped.size()) + " of " +
                     std::to_string(plan.blocks.size()));
            }
        }
        analyse::Source source{recording.path(),
                               recording.container(),
                               recording.sampleFormat(),
                               recording.rateFromSidecar(),
                               0,
                               recording.sidecar(),
                               {}};
        if (!recording.sidecarWarning().empty()) {
            source.notes.push_back(recording.sidecarWarning());
        }
        const std::string json = analyse::toJson(a, source).dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (json.find("NaN") != std::string::npos) {
            fail("the JSON holds NaN");
        }
        std::ostringstream table;
        analyse::printTable(a, source, table);
        std::ostringstream html;
        analyse::writeHtml(a, source, samples, html);
        // Plots with a bounded number of points and ticks, whatever the data.
        if (html.str().size() > 4'000'000) {
            fail("the report grew to " + std::to_string(html.str().size()) + " bytes");
        }
    } catch (const analyse::FileError&) {
        // Refused, with a message: what a damaged file should get.
    }
    return 0;
}
