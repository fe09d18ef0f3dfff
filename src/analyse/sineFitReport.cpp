/*
 * Turns finished sine-fit and matching results into JSON values and a block of text. The
 * measurements arrive already computed, and the three functions share no state, so they can be
 * called in any order. An empty optional becomes JSON null, or no text at all. JSON keeps each
 * double unrounded, while the table rounds to fixed decimals.
 */
#include "analyse/sineFitReport.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <ostream>

namespace analyse {

nlohmann::json sineFitJson(const std::optional<SineFitFigures>& fit) {
    if (!fit) {
        return nullptr;
    }
    // The fit's status has no key here: measureSineFit returns empty when a fit does not converge.
    return {
        {"amplitude_dbfs", fit->amplitudeDbfs},
        {"frequency_hz", fit->fit.frequencyHz},
        {"frequency_sigma_hz", fit->frequencySigmaHz},
        {"phase_deg", fit->phaseDeg},
        {"offset_codes", fit->offsetCodes},
        {"residual_rms_codes", fit->residualRmsCodes},
        {"sinad_db", fit->sinadDb},
        {"enob_bits", fit->enobBits},
        {"enob_sinad_bits", fit->enobSinadBits},
        {"iterations", fit->fit.iterations},
    };
}

nlohmann::json matchingJson(const std::optional<Matching>& matching) {
    if (!matching) {
        return nullptr;
    }
    // Created as an array so that an empty channel list gives [] and not null.
    nlohmann::json channels = nlohmann::json::array();
    for (const ChannelMatch& c : matching->channels) {
        channels.push_back({{"channel", c.channel},
                            {"gain_db", c.gainDb},
                            {"phase_deg", c.phaseDeg},
                            {"delay_ns", c.delayNs}});
    }
    return {{"reference", matching->reference},
            {"frequency_hz", matching->frequencyHz},
            {"channels", channels}};
}

void printMatching(const std::optional<Matching>& matching, std::ostream& out) {
    if (!matching || matching->channels.size() < 2) {
        return; // the reference alone: nothing to compare
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "matching against channel %u at %.6f Hz (three-parameter sine fits)\n",
                  matching->reference, matching->frequencyHz);
    out << line;
    // The widths 2, 10, 11 and 11 repeat those of the row format below; change both together.
    std::snprintf(line, sizeof line, "%2s %10s %11s %11s\n", "ch", "gain dB", "phase deg",
                  "delay ns");
    out << line;
    for (const ChannelMatch& c : matching->channels) {
        std::snprintf(line, sizeof line, "%2u %10.5f %11.5f %11.2f\n", c.channel, c.gainDb,
                      c.phaseDeg, c.delayNs);
        out << line;
    }
    // For example, -0.36 degrees at 1000 Hz is a delay of 1 ns.
    out << "(phase: the channel's minus the reference's; delay = -phase / (360 f), positive: "
           "the channel lags)\n";
}

} // namespace analyse
