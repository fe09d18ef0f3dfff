/*
 * Turns a finished TransferFunction into the analyser's two outputs: a JSON block with each
 * channel's curves, and a text table that shows the summary alone. Nothing is measured here; the
 * values only pass through formatting helpers that give an empty figure a form of its own. Both
 * outputs take the coherence threshold from coherentAbove, so their figures and the text beside
 * them stay in step.
 */
#include "analyse/transferReport.h"
#include "analyse/reportCells.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace analyse {

namespace {

// Starts from an explicit array, because a default json value is null and an empty curve would
// then be written as null instead of [].
nlohmann::json array(const std::vector<std::optional<double>>& values) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::optional<double>& v : values) {
        // An empty figure still takes its place, so entry i of each curve belongs to entry i of
        // frequency_hz.
        out.push_back(orNull(v));
    }
    return out;
}

void printSummary(const TransferFunction& t, double sampleRateHz, std::ostream& out) {
    out << "transfer function against channel " << t.reference << " (H1: " << t.segments
        << (t.segments == 1 ? " segment" : " segments") << " of " << t.settings.segmentSize
        << " samples, 50% overlap, window " << transferWindowName(t.settings.window) << ", bins of "
        << cell(sampleRateHz / static_cast<double>(t.settings.segmentSize), "%.4f")
        << " Hz; over the bins whose coherence exceeds " << coherentAbove << ")\n";
    char line[256];
    std::snprintf(line, sizeof line, "%2s %8s %12s %12s %9s %9s %14s %10s\n", "ch", "bins",
                  "from Hz", "to Hz", "gain dB", "gain +-", "delay ns", "phase +-");
    out << line;
    for (const ChannelTransfer& c : t.channels) {
        // The widths must match those of the heading above, or the columns drift apart. The
        // strings from cell are temporaries that live until this call ends, so their c_str
        // pointers must not be kept.
        std::snprintf(line, sizeof line, "%2u %8zu %12s %12s %9s %9s %14s %10s\n", c.channel,
                      c.coherentBins, cell(c.coherentFromHz, "%.2f").c_str(),
                      cell(c.coherentToHz, "%.2f").c_str(), cell(c.meanGainDb, "%.4f").c_str(),
                      cell(c.gainDeviationDb, "%.4f").c_str(), cell(c.delayNs, "%.3f").c_str(),
                      cell(c.phaseDeviationDeg, "%.4f").c_str());
        out << line;
    }
    out << "(bins: how many the coherence trusts, from and to; gain: their mean, +- the "
           "largest distance from it; delay: from the phase's slope, positive when the "
           "channel lags; phase +-: the largest distance, in degrees, from that line)\n";
}

} // namespace

nlohmann::json transferToJson(const TransferFunction& t) {
    using nlohmann::json;
    // An explicit array, so that a result without channels gives [].
    json channels = json::array();
    for (const ChannelTransfer& c : t.channels) {
        channels.push_back({{"channel", c.channel},
                            {"frequency_hz", c.frequencyHz},
                            {"gain_db", array(c.gainDb)},
                            {"phase_deg", array(c.phaseDeg)},
                            {"coherence", array(c.coherence)},
                            {"coherent_bins", c.coherentBins},
                            {"coherent_from_hz", orNull(c.coherentFromHz)},
                            {"coherent_to_hz", orNull(c.coherentToHz)},
                            {"gain_db_mean", orNull(c.meanGainDb)},
                            {"gain_db_deviation", orNull(c.gainDeviationDb)},
                            {"delay_ns", orNull(c.delayNs)},
                            {"phase_deviation_deg", orNull(c.phaseDeviationDeg)}});
    }
    // The overlap is a fixed figure, as TransferSettings has no field for it; it must change with
    // the measurement.
    return {{"reference", t.reference},
            {"segment_size", t.settings.segmentSize},
            {"segments", t.segments},
            {"overlap", 0.5},
            {"window", transferWindowName(t.settings.window)},
            {"coherence_above", coherentAbove},
            {"channels", channels},
            {"notes", t.notes}};
}

void printTransfer(const TransferFunction& t, double sampleRateHz, std::ostream& out) {
    // The notes alone where there is no channel to show.
    if (!t.channels.empty()) {
        printSummary(t, sampleRateHz, out);
    }
    for (const std::string& note : t.notes) {
        out << "note: transfer: " << note << '\n';
    }
}

} // namespace analyse
