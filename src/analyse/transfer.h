// The transfer function between channels: each channel's response to a signal common to the
// inputs, relative to a reference channel, by Welch's averaged cross-spectra (the H1 estimator)
// with the magnitude-squared coherence that says how far to trust it.
#pragma once

#include "analyse/window.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace analyse {

// How the cross-spectra are taken: segments of `segmentSize` samples (a power of two) that
// overlap by half, each with its mean taken out and multiplied by the window (empty: the
// rectangular window), over every analysed sample.
struct TransferSettings {
    std::size_t segmentSize = 4096;
    std::optional<WindowKind> window; // empty: rectangular
};

const char* transferWindowName(const std::optional<WindowKind>& window); // "rect", "hann", ...
// "rect" and the names windowFromName knows; empty for any other name.
std::optional<std::optional<WindowKind>> transferWindowFromName(const std::string& name);

// Coherence above this counts as a bin where the estimate is trusted: the summary is taken over
// such bins only.
constexpr double coherentAbove = 0.99;

struct ChannelTransfer {
    unsigned channel = 0;
    // Per bin 1 .. N/2 - 1 of a segment of N samples: DC, whose mean each segment loses, and
    // the bin at half the rate, a cosine whose phase cannot show a delay, are left out. A figure
    // that cannot be formed (a channel or a reference without power in the bin) is empty.
    std::vector<double> frequencyHz;
    std::vector<std::optional<double>> gainDb;   // 20 log10 |H|
    std::vector<std::optional<double>> phaseDeg; // arg H, wrapped to (-180, 180]
    std::vector<std::optional<double>> coherence;

    // Over the bins whose coherence exceeds coherentAbove.
    std::size_t coherentBins = 0;
    std::optional<double> coherentFromHz, coherentToHz;
    std::optional<double> meanGainDb;
    std::optional<double> gainDeviationDb; // the largest |gain - meanGainDb|
    // From a least-squares line through the unwrapped phase against frequency: the delay that
    // its slope gives (positive: the channel lags the reference), and the largest distance of
    // the phase from that line.
    std::optional<double> delayNs;
    std::optional<double> phaseDeviationDeg;
};

struct TransferFunction {
    unsigned reference = 0;
    TransferSettings settings;
    std::size_t segments = 0;
    std::vector<ChannelTransfer> channels; // every channel but the reference, in order
    // What the reader of the transfer function must know, in sentences.
    std::vector<std::string> notes;
};

// The transfer function from `reference` to every other channel over all the samples given
// (values in units of full scale; every channel of the same length). Fewer than two channels,
// or fewer samples than one segment, give no channel and a note that says why.
TransferFunction measureTransfer(const std::vector<std::vector<double>>& channels,
                                 double sampleRateHz, unsigned reference,
                                 const TransferSettings& settings);

} // namespace analyse
