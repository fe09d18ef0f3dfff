#include "analyse/transfer.h"

// The same transforms as the power spectra's (periodogram.cpp): one real FFT at a time, no SIMD
// types, and pocketfft's scratch buffers from the allocator that file defines, declared here so
// that both files instantiate the same templates.
#define POCKETFFT_NO_MULTITHREADING
#define POCKETFFT_NO_VECTORS

#include <cstddef>
#include <cstdlib>

namespace pocketfft::detail {
void* malloc(std::size_t bytes);
void free(void* block);
} // namespace pocketfft::detail

#include <pocketfft_hdronly.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

namespace analyse {

namespace {

// Degrees wrapped to (-180, 180].
double wrapDegrees(double deg) {
    double w = std::remainder(deg, 360.0); // [-180, 180]
    return w <= -180.0 ? w + 360.0 : w;
}

// A power this far below the whole spectrum's is what rounding leaves: nothing.
constexpr double emptyBinBelow = 1e-20;

std::optional<double> finite(double v) {
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

std::string list(const std::vector<unsigned>& channels) {
    std::string text;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        text += (i == 0                     ? ""
                 : i + 1 == channels.size() ? " and "
                                            : ", ") +
                std::to_string(channels[i]);
    }
    return text;
}

// The summary over the bins the coherence trusts: mean gain and its spread, and the delay from
// the slope of a line fitted through the unwrapped phase.
void summarise(ChannelTransfer& t) {
    std::vector<std::size_t> bins;
    for (std::size_t k = 0; k < t.frequencyHz.size(); ++k) {
        if (t.coherence[k] && *t.coherence[k] > coherentAbove && t.gainDb[k] && t.phaseDeg[k]) {
            bins.push_back(k);
        }
    }
    t.coherentBins = bins.size();
    if (bins.empty()) {
        return;
    }
    t.coherentFromHz = t.frequencyHz[bins.front()];
    t.coherentToHz = t.frequencyHz[bins.back()];
    double sum = 0;
    for (const std::size_t k : bins) {
        sum += *t.gainDb[k];
    }
    const double mean = sum / static_cast<double>(bins.size());
    double deviation = 0;
    for (const std::size_t k : bins) {
        deviation = std::max(deviation, std::fabs(*t.gainDb[k] - mean));
    }
    t.meanGainDb = mean;
    t.gainDeviationDb = deviation;
    if (bins.size() < 2) {
        return;
    }
    // Unwrapped from one trusted bin to the next: a step under half a turn between them.
    std::vector<double> phase(bins.size());
    phase[0] = *t.phaseDeg[bins[0]];
    for (std::size_t i = 1; i < bins.size(); ++i) {
        phase[i] = phase[i - 1] + wrapDegrees(*t.phaseDeg[bins[i]] - *t.phaseDeg[bins[i - 1]]);
    }
    // Least squares, about the means (frequencies of many kilohertz, phases of many turns).
    double fMean = 0;
    double pMean = 0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        fMean += t.frequencyHz[bins[i]];
        pMean += phase[i];
    }
    fMean /= static_cast<double>(bins.size());
    pMean /= static_cast<double>(bins.size());
    double ff = 0;
    double fp = 0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const double df = t.frequencyHz[bins[i]] - fMean;
        ff += df * df;
        fp += df * (phase[i] - pMean);
    }
    if (!(ff > 0)) {
        return;
    }
    const double slope = fp / ff; // degrees per hertz
    double residual = 0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const double line = pMean + slope * (t.frequencyHz[bins[i]] - fMean);
        residual = std::max(residual, std::fabs(phase[i] - line));
    }
    // A delay of d seconds turns the phase by -360 f d degrees.
    t.delayNs = -slope / 360.0 * 1e9;
    t.phaseDeviationDeg = residual;
}

} // namespace

const char* transferWindowName(const std::optional<WindowKind>& window) {
    return window ? windowName(*window) : "rect";
}

std::optional<std::optional<WindowKind>> transferWindowFromName(const std::string& name) {
    if (name == "rect") {
        return std::optional<WindowKind>{};
    }
    if (const std::optional<WindowKind> kind = windowFromName(name)) {
        return kind;
    }
    return std::nullopt;
}

TransferFunction measureTransfer(const std::vector<std::vector<double>>& channels,
                                 double sampleRateHz, unsigned reference,
                                 const TransferSettings& settings) {
    const std::size_t n = settings.segmentSize;
    if (n < 4 || (n & (n - 1)) != 0) {
        throw std::invalid_argument("measureTransfer: the segment size must be a power of two, "
                                    "at least 4");
    }
    if (!channels.empty() && reference >= channels.size()) {
        throw std::invalid_argument("measureTransfer: the reference is not one of the channels");
    }
    TransferFunction out;
    out.reference = reference;
    out.settings = settings;
    if (channels.size() < 2) {
        out.notes.push_back("a transfer function needs a second channel beside the reference, and "
                            "this recording has " +
                            std::string(channels.empty() ? "none" : "one") +
                            ": no transfer function is given");
        return out;
    }
    const std::size_t length = channels[reference].size();
    for (const std::vector<double>& c : channels) {
        if (c.size() != length) {
            throw std::invalid_argument("measureTransfer: the channels differ in length");
        }
    }
    if (length < n) {
        out.notes.push_back("a segment of " + std::to_string(n) + " samples is longer than the " +
                            std::to_string(length) +
                            " samples analysed: no transfer function is given; a shorter segment "
                            "or more samples make one");
        return out;
    }
    const std::size_t hop = n / 2;
    const std::size_t segments = (length - n) / hop + 1;
    out.segments = segments;

    std::vector<double> window(n, 1.0);
    if (settings.window) {
        window = Window(*settings.window, n).values();
    }
    const pocketfft::detail::pocketfft_r<double> plan(n);
    // Bins 1 .. N/2 - 1: DC is lost with each segment's mean, and the bin at half the rate holds
    // only a cosine (its sample is real), whose phase cannot show a delay.
    const std::size_t bins = n / 2 - 1;
    const std::size_t count = channels.size();
    // Per channel and bin: the sums of |X_ref|^2 (the reference's own), |Y|^2 and
    // conj(X_ref) Y over the segments. Scale factors common to every segment cancel in H and in
    // the coherence: none is applied.
    std::vector<std::vector<double>> power(count, std::vector<double>(bins, 0.0));
    std::vector<std::vector<double>> crossRe(count, std::vector<double>(bins, 0.0));
    std::vector<std::vector<double>> crossIm(count, std::vector<double>(bins, 0.0));
    std::vector<std::vector<double>> spectra(count, std::vector<double>(n));
    for (std::size_t s = 0; s < segments; ++s) {
        for (std::size_t c = 0; c < count; ++c) {
            const double* x = channels[c].data() + s * hop;
            double mean = 0;
            for (std::size_t i = 0; i < n; ++i) {
                mean += x[i];
            }
            mean /= static_cast<double>(n);
            std::vector<double>& y = spectra[c];
            for (std::size_t i = 0; i < n; ++i) {
                y[i] = (x[i] - mean) * window[i];
            }
            plan.exec(y.data(), 1.0, true);
        }
        // FFTPACK's half-complex order: r0, r1, i1, r2, i2, ..., r(N/2).
        const double* x = spectra[reference].data();
        for (std::size_t c = 0; c < count; ++c) {
            const double* y = spectra[c].data();
            double* p = power[c].data();
            double* re = crossRe[c].data();
            double* im = crossIm[c].data();
            for (std::size_t k = 1; k <= bins; ++k) {
                const double yr = y[2 * k - 1];
                const double yi = y[2 * k];
                p[k - 1] += yr * yr + yi * yi;
                if (c != reference) {
                    const double xr = x[2 * k - 1];
                    const double xi = x[2 * k];
                    re[k - 1] += xr * yr + xi * yi;
                    im[k - 1] += xr * yi - xi * yr;
                }
            }
        }
    }

    const double binHz = sampleRateHz / static_cast<double>(n);
    const std::vector<double>& sxx = power[reference];
    // A bin holds nothing where its power lies below what double-precision rounding leaves of
    // the channel's whole power (a periodic stimulus leaves the bins between its lines empty):
    // its ratios are those of rounding errors, and it is given no figure.
    const auto floorOf = [](const std::vector<double>& p) {
        double total = 0;
        for (const double v : p) {
            total += v;
        }
        return emptyBinBelow * total;
    };
    const double sxxFloor = floorOf(sxx);
    std::vector<unsigned> unrelated;
    for (std::size_t c = 0; c < count; ++c) {
        if (c == reference) {
            continue;
        }
        ChannelTransfer t;
        t.channel = static_cast<unsigned>(c);
        t.frequencyHz.resize(bins);
        t.gainDb.resize(bins);
        t.phaseDeg.resize(bins);
        t.coherence.resize(bins);
        const double syyFloor = floorOf(power[c]);
        for (std::size_t k = 0; k < bins; ++k) {
            t.frequencyHz[k] = static_cast<double>(k + 1) * binHz;
            const std::complex<double> sxy(crossRe[c][k], crossIm[c][k]);
            const double syy = power[c][k];
            const double magnitude = std::abs(sxy);
            if (!(sxx[k] > sxxFloor && syy > syyFloor)) {
                continue;
            }
            if (magnitude > 0) {
                t.gainDb[k] = finite(20.0 * std::log10(magnitude / sxx[k]));
                t.phaseDeg[k] = finite(wrapDegrees(std::arg(sxy) * 180.0 / std::numbers::pi));
            }
            // At most 1 (Cauchy-Schwarz): rounding may step past it.
            const std::optional<double> coherence = finite(std::norm(sxy) / (sxx[k] * syy));
            if (coherence) {
                t.coherence[k] = std::min(1.0, *coherence);
            }
        }
        summarise(t);
        if (t.coherentBins == 0) {
            unrelated.push_back(t.channel);
        }
        out.channels.push_back(std::move(t));
    }
    if (segments == 1) {
        out.notes.push_back("the samples hold only one segment of " + std::to_string(n) +
                            ", and the coherence of a single segment is 1 in every bin whatever "
                            "the signals: it says nothing, and neither does the summary over the "
                            "bins it trusts; more samples, or a shorter segment, give several");
    }
    if (!unrelated.empty()) {
        out.notes.push_back(
            std::string(unrelated.size() == 1 ? "channel " : "channels ") + list(unrelated) +
            " share no signal with reference channel " + std::to_string(reference) +
            " that stands above their noise: the coherence reaches 0.99 in no bin, and their gain "
            "and phase are those of noise (a broadband signal common to the inputs is what this "
            "measures)");
    }
    return out;
}

} // namespace analyse
