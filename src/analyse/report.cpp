/*
 * Writes one finished analysis twice over: as text tables for a terminal and as a JSON document.
 * Both take the same Analysis and Source and only format them; the figures arrive measured.
 * Figures that may be missing are optionals, which cell() turns into "n/a" for the table and
 * orNull() into null for the JSON. The text goes out section by section, from the heading and the
 * main table down to the transfer and series summaries, with the intermodulation, matching,
 * transfer and series parts left to functions of their own. A new figure has to be added to each
 * output separately.
 */
#include "analyse/report.h"

#include "analyse/imdReport.h"
#include "analyse/reportCells.h"
#include "analyse/series.h"
#include "analyse/sineFitReport.h"
#include "analyse/transferReport.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace analyse {

namespace {

// THD, marked "<" where it is an upper bound.
std::string thdCell(const ChannelFigures& f) {
    // The mark goes in after formatting, so a bound of -95.2 dB reads "<-95.20". It takes one more
    // character than cell() gives, which the 8-wide THD column has room for at ordinary levels.
    std::string text = cell(f.thdDb);
    if (f.thdIsBound) {
        text.insert(text.begin(), '<');
    }
    return text;
}

std::string crosstalkText(const CrosstalkCell& c) {
    // A measured -87.34 dB reads "-87.3". A bound is given in whole dB, so -103.4 reads "<-103".
    // Cells that do not apply fall through to the dash.
    switch (c.state) {
    case CrosstalkCell::State::Measured:
        return cell(c.db, "%.1f");
    case CrosstalkCell::State::BelowNoise:
        return std::string(1, '<').append(cell(c.db, "%.0f"));
    case CrosstalkCell::State::NotApplicable:
        break;
    }
    return "-";
}

// The noise as datasheets give it, one line per channel beneath the main table.
void noiseTable(const Analysis& a, std::ostream& out) {
    const Settings& s = a.settings;
    // The section needs one channel with a noise density. Without any, even the headings are left
    // out, so an analysis without such a figure prints no empty table.
    if (std::none_of(a.channels.begin(), a.channels.end(), [](const ChannelFigures& f) {
            return f.noise && f.noise->densityDbfsPerHz;
        })) {
        return;
    }
    char line[256];
    // Without a band setting the noise runs from 0 Hz to half the sample rate: at 48000 Hz the
    // line says "0 to 24000 Hz".
    out << "noise over " << cell(s.band ? s.band->loHz : 0.0, "%.6g") << " to "
        << cell(s.band ? s.band->hiHz : s.sampleRateHz / 2, "%.6g") << " Hz"
        << (s.fullScaleFrom.empty()
                ? ""
                : " (full scale in volts from the " +
                      std::string(s.fullScaleFrom == "option" ? "--full-scale" : "sidecar") + ")")
        << '\n';
    // These widths must stay the same as those of the row format in the loop below, or the
    // headings no longer stand over their columns.
    std::snprintf(line, sizeof line, "%2s %9s %9s %9s %8s %6s %6s %8s %7s %7s %s\n", "ch", "rms uV",
                  "p-p uV", "nV/rtHz", "dBFS/Hz", "eff b", "nf b", "noise A", "SNR A", "DR A",
                  "DR by");
    out << line;
    for (const ChannelFigures& f : a.channels) {
        // A channel without noise figures gets no row. One that has them but lacks a density still
        // gets its row, with "n/a" in the empty cells.
        if (!f.noise) {
            continue;
        }
        const NoiseFigures& n = *f.noise;
        // The strings cell() returns are temporaries. They live until the end of this whole call,
        // so their c_str() pointers stay valid while the line is formatted.
        std::snprintf(line, sizeof line, "%2u %9s %9s %9s %8s %6s %6s %8s %7s %7s %s\n", f.channel,
                      cell(n.rmsUv, "%.4g").c_str(), cell(n.peakToPeakUv, "%.4g").c_str(),
                      cell(n.densityNvPerRtHz, "%.4g").c_str(), cell(n.densityDbfsPerHz).c_str(),
                      cell(n.effectiveBits).c_str(), cell(n.noiseFreeBits).c_str(),
                      cell(n.noiseADbfs).c_str(), cell(n.snrADb).c_str(),
                      cell(n.dynamicRangeADb).c_str(),
                      n.dynamicRangeMethod.empty() ? "-" : n.dynamicRangeMethod.c_str());
        out << line;
    }
    out << "(rms: the noise figure in volts; p-p: the samples' peak-to-peak, idle channels only; "
           "density: the band's mean; eff b = log2(2 / rms), nf b = log2(2 / p-p), full scale "
           "spanning 2; A: A-weighted; DR by aes17: a tone of -70 to -50 dBFS, idle_noise: full "
           "scale over the noise)\n";
}

} // namespace

// Sends the text through a JSON string and back. Writing escapes quotes and control characters and
// reading undoes that, so valid text comes back unchanged and only the bad bytes differ. The
// series' JSON and CSV pass their texts through here too.
std::string validUtf8(const std::string& text) {
    // nlohmann-json's serialiser checks UTF-8; its "replace" handler substitutes U+FFFD.
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The parser throws on invalid UTF-8, so it can only be given the text after the replacement.
    return nlohmann::json::parse(quoted).get<std::string>();
}

// The command line wins over the sidecar, and the sidecar over the header. toJson() tests in the
// same order but writes "option", "sidecar" and "header", so a new origin has to be added in both
// places.
const char* rateOrigin(const Settings& settings, const Source& source) {
    return settings.sampleRateFromOption ? "--sample-rate"
           : source.rateFromSidecar      ? "sidecar"
                                         : "WAV header";
}

// Sections follow one another in a fixed order: heading, main table with its legend, noise,
// intermodulation, notes, clipping warnings, matching, crosstalk, transfer, series. `line` is
// reused for each formatted row and is written out before it is filled again.
void printTable(const Analysis& a, const Source& source, std::ostream& out) {
    const Settings& s = a.settings;
    // The file name and the rate have no bound on their length: streamed, not formatted.
    out << source.file << ": " << source.container << ' ' << source.sampleFormat << ", "
        << a.channels.size() << (a.channels.size() == 1 ? " channel, " : " channels, ")
        << cell(s.sampleRateHz, "%.4f") << " Hz (" << rateOrigin(s, source) << "); FFT "
        << s.fftSize << " x " << s.records << " averaged, window " << windowName(s.window)
        << ", bin " << cell(a.binHz, "%.6g") << " Hz, from frame " << source.firstFrame << '\n';
    char line[512];
    // The sixteen headings share their column widths with the row format below; a column added
    // here needs its counterpart there, in the same place.
    std::snprintf(line, sizeof line,
                  "%2s %8s %8s %8s %12s %8s %7s %8s %8s %7s %7s %6s %8s %8s %9s %7s\n", "ch",
                  "DC dBFS", "RMS dBFS", "pk dBFS", "fund Hz", "fund dBFS", "SNR", "THD", "THD+N",
                  "SINAD", "SFDR", "ENOB", "fit ENOB", "noise", "noise cd", "DR");
    out << line;
    for (const ChannelFigures& f : a.channels) {
        // The fit's ENOB sits inside an optional sine fit, so it is first turned into an optional
        // of its own, which lets cell() write "n/a" for a channel without a fit.
        std::snprintf(
            line, sizeof line, "%2u %8s %8s %8s %12s %8s %7s %8s %8s %7s %7s %6s %8s %8s %9s %7s\n",
            f.channel, cell(f.dcDbfs).c_str(), cell(f.rmsDbfs).c_str(), cell(f.peakDbfs).c_str(),
            cell(f.fundamentalHz, "%.4f").c_str(), cell(f.fundamentalDbfs).c_str(),
            cell(f.snrDb).c_str(), thdCell(f).c_str(), cell(f.thdnDb).c_str(),
            cell(f.sinadDb).c_str(), cell(f.sfdrDb).c_str(), cell(f.enobBits).c_str(),
            cell(f.sineFit ? std::optional(f.sineFit->enobBits) : std::nullopt).c_str(),
            cell(f.noiseDbfs).c_str(), cell(f.noiseRmsCodes, "%.1f").c_str(),
            cell(f.dynamicRangeDb).c_str());
        out << line;
    }
    out << "(dB; THD and THD+N relative to the fundamental, <: no harmonic above the noise, THD "
           "below the bound given; noise: integrated over the band, in dBFS and RMS codes; DR: "
           "dynamic range of an idle channel; ENOB from the FFT, fit ENOB from the sine fit's "
           "residual, both referred to full scale)\n";
    noiseTable(a, out);
    printImdTable(a, out);
    // Notes on the input come before those on single channels, which carry their channel number.
    for (const std::string& note : source.notes) {
        out << "note: " << note << '\n';
    }
    for (const ChannelFigures& f : a.channels) {
        for (const std::string& note : f.notes) {
            out << "note: channel " << f.channel << ": " << note << '\n';
        }
    }
    // A loop of its own, so that the warnings stand together after the notes of all channels.
    for (const ChannelFigures& f : a.channels) {
        if (f.clippedSamples > 0) {
            out << "warning: channel " << f.channel << " has " << f.clippedSamples
                << " samples at full scale: it clips, and its figures describe the clipped "
                   "signal, not the converter\n";
        }
    }
    printMatching(a.matching, out);
    // The matrix is printed as soon as one cell holds a measured value or a bound. If no cell
    // applies, the whole section is left out.
    bool anyCrosstalk = false;
    for (const auto& row : a.crosstalk) {
        for (const CrosstalkCell& c : row) {
            anyCrosstalk |= c.state != CrosstalkCell::State::NotApplicable;
        }
    }
    if (anyCrosstalk) {
        out << "crosstalk dB (row: channel with the tone; column: channel it leaks into)\n    ";
        // The four blanks that end the title text stand over the row label "%3zu ", and "%7zu"
        // matches the "%7s" of the cells. The headings count the rows, so the matrix is taken to
        // be square.
        for (std::size_t to = 0; to < a.crosstalk.size(); ++to) {
            std::snprintf(line, sizeof line, "%7zu", to);
            out << line;
        }
        out << '\n';
        for (std::size_t from = 0; from < a.crosstalk.size(); ++from) {
            std::snprintf(line, sizeof line, "%3zu ", from);
            out << line;
            for (const CrosstalkCell& c : a.crosstalk[from]) {
                std::snprintf(line, sizeof line, "%7s", crosstalkText(c).c_str());
                out << line;
            }
            out << '\n';
        }
    }
    if (a.transfer) {
        printTransfer(*a.transfer, s.sampleRateHz, out);
    }
    if (a.series) {
        printSeriesSummary(*a.series, out);
    }
}

// Builds the document from the inside out: channels with their harmonics, then crosstalk and
// notes, then the top level that holds them. Optional figures become null rather than being left
// out, so a reader finds the same keys in every channel.
nlohmann::json toJson(const Analysis& a, const Source& source) {
    using nlohmann::json;
    json channels = json::array();
    for (const ChannelFigures& f : a.channels) {
        json harmonics = json::array();
        for (const HarmonicFigure& h : f.harmonics) {
            // nlohmann-json turns a braced list into an object when each element is a pair that
            // starts with a string, and into an array otherwise. The key and value pairs here
            // depend on that.
            harmonics.push_back({{"order", h.order},
                                 {"hz", h.hz},
                                 {"dbc", orNull(h.dbc)},
                                 {"below_noise", h.belowNoise},
                                 {"bound_dbc", orNull(h.boundDbc)}});
        }
        channels.push_back({
            {"channel", f.channel},
            {"dc_dbfs", orNull(f.dcDbfs)},
            {"dc_codes", f.dcCodes},
            {"rms_dbfs", orNull(f.rmsDbfs)},
            {"peak_dbfs", orNull(f.peakDbfs)},
            {"clipped_samples", f.clippedSamples},
            {"unusable_samples", f.unusableSamples},
            {"tone", f.tone},
            {"fundamental_hz", orNull(f.fundamentalHz)},
            {"fundamental_dbfs", orNull(f.fundamentalDbfs)},
            {"snr_db", orNull(f.snrDb)},
            {"thd_db", orNull(f.thdDb)},
            {"thd_is_bound", f.thdIsBound},
            {"thdn_db", orNull(f.thdnDb)},
            {"sinad_db", orNull(f.sinadDb)},
            {"sfdr_db", orNull(f.sfdrDb)},
            {"enob_bits", orNull(f.enobBits)},
            {"harmonics", harmonics},
            {"noise_dbfs", orNull(f.noiseDbfs)},
            {"noise_rms_codes", orNull(f.noiseRmsCodes)},
            {"noise_floor_dbfs_per_bin", orNull(f.noiseFloorDbfsPerBin)},
            {"idle", f.idle},
            {"dynamic_range_db", orNull(f.dynamicRangeDb)},
            {"not_sine", f.notSine},
            {"sine_fit", sineFitJson(f.sineFit)},
            {"notes", f.notes},
            {"imd", imdToJson(f.imd)},
        });
        // Noise in volts, its density, effective and noise-free bits; A-weighted figures and
        // the dynamic range's method (analyse/noise.h).
        json& c = channels.back();
        // The keys are set to null first, so that they exist for a channel without noise figures
        // as well. `c` refers to the element just added and is good only until the next push_back.
        c["noise"] = nullptr;
        c["snr_a_db"] = c["noise_a_dbfs"] = c["dynamic_range_a_db"] = nullptr;
        c["dynamic_range_method"] = nullptr;
        if (f.noise) {
            const NoiseFigures& n = *f.noise;
            // The two numbers of band_hz become an array, as neither is a string. The sample count
            // is given only together with a peak-to-peak value, since it says how many samples
            // that value rests on.
            c["noise"] = {
                {"band_hz", {n.band.loHz, n.band.hiHz}},
                {"full_scale_volts", orNull(n.fullScaleVolts)},
                {"rms_uv", orNull(n.rmsUv)},
                {"peak_to_peak_uv", orNull(n.peakToPeakUv)},
                {"peak_to_peak_samples", n.peakToPeak ? json(n.samplesCounted) : json(nullptr)},
                {"density_nv_per_rthz", orNull(n.densityNvPerRtHz)},
                {"density_dbfs_per_hz", orNull(n.densityDbfsPerHz)},
                {"effective_bits", orNull(n.effectiveBits)},
                {"noise_free_bits", orNull(n.noiseFreeBits)}};
            c["snr_a_db"] = orNull(n.snrADb);
            c["noise_a_dbfs"] = orNull(n.noiseADbfs);
            c["dynamic_range_a_db"] = orNull(n.dynamicRangeADb);
            // An empty method name leaves the null set above, so a reader need not tell "" from a
            // missing method.
            if (!n.dynamicRangeMethod.empty()) {
                c["dynamic_range_method"] = n.dynamicRangeMethod;
            }
        }
    }
    json crosstalk = json::array();
    for (const auto& row : a.crosstalk) {
        json r = json::array();
        for (const CrosstalkCell& c : row) {
            // Only a measured cell gives a number. A bound, which the table shows with "<", is
            // null here, so that it cannot be taken for a measurement.
            r.push_back(c.state == CrosstalkCell::State::Measured ? json(c.db) : json(nullptr));
        }
        crosstalk.push_back(r);
    }
    json notes = json::array();
    for (const std::string& note : source.notes) {
        // The serialiser throws on invalid UTF-8 by default, so notes and the file name are
        // cleaned before they go in.
        notes.push_back(validUtf8(note));
    }
    const Settings& s = a.settings;
    // The top-level band_hz is the setting, null when none was given, while each channel's noise
    // object carries the band its figures were taken over.
    return {
        {"file", validUtf8(source.file)},
        {"container", source.container},
        {"sample_format", source.sampleFormat},
        {"sample_rate_hz", s.sampleRateHz},
        {"sample_rate_from", a.settings.sampleRateFromOption ? "option"
                             : source.rateFromSidecar        ? "sidecar"
                                                             : "header"},
        {"first_frame", source.firstFrame},
        {"fft_size", s.fftSize},
        {"averages", s.records},
        {"window", windowName(s.window)},
        {"enbw_bins", a.enbwBins},
        {"bin_hz", a.binHz},
        {"channels", channels},
        {"crosstalk_db", crosstalk},
        {"band_hz", s.band ? json{s.band->loHz, s.band->hiHz} : json(nullptr)},
        {"full_scale_from", s.fullScaleFrom.empty() ? json(nullptr) : json(s.fullScaleFrom)},
        {"matching", matchingJson(a.matching)},
        {"recording", source.sidecar},
        {"notes", notes},
        {"transfer", a.transfer ? transferToJson(*a.transfer) : json(nullptr)},
        {"series", a.series ? seriesToJson(*a.series) : json(nullptr)},
    };
}

} // namespace analyse
