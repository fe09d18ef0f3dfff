#include "analyse/noise.h"

#include "analyse/figures.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace analyse {

namespace {

// IEC 61672-1's pole frequencies of the A-weighting, in hertz.
constexpr double poleLow = 20.598997;
constexpr double poleMidLow = 107.65265;
constexpr double poleMidHigh = 737.86223;
constexpr double poleHigh = 12194.217;

// |R_A(f)|^2 before normalisation: f4^4 f^8 / ((f^2 + f1^2)^2 (f^2 + f2^2) (f^2 + f3^2)
// (f^2 + f4^2)^2), the analog response's squared magnitude.
double unnormalisedA(double hz) {
    const double f2 = hz * hz;
    const double a = f2 + poleLow * poleLow;
    const double d = f2 + poleHigh * poleHigh;
    const double h4 = poleHigh * poleHigh * poleHigh * poleHigh;
    return h4 * f2 * f2 * f2 * f2 /
           (a * a * (f2 + poleMidLow * poleMidLow) * (f2 + poleMidHigh * poleMidHigh) * d * d);
}

std::optional<double> dbfs(double power) {
    return power > 0 ? std::optional<double>(10.0 * std::log10(power / 0.5)) : std::nullopt;
}

} // namespace

double aWeightingPower(double hz) {
    static const double atOneKilohertz = unnormalisedA(1000.0);
    return unnormalisedA(hz) / atOneKilohertz;
}

BandNoise bandNoise(std::span<const double> spectrum, std::span<const std::uint8_t> owner,
                    double binHz, Band band) {
    BandNoise b;
    if (spectrum.empty() || !(binHz > 0)) {
        return b;
    }
    // Bins whose centres lie in the band, the edges included (a hair of rounding allowed).
    const double last = static_cast<double>(spectrum.size() - 1);
    const double first = std::max(0.0, std::ceil(band.loHz / binHz - 1e-9));
    const double end = std::min(last, std::floor(band.hiHz / binHz + 1e-9));
    if (end < first) {
        return b;
    }
    const auto k0 = static_cast<std::size_t>(first);
    const auto k1 = static_cast<std::size_t>(end);
    // The weights of every bin, kept by each thread for the next channel of the same spectra.
    thread_local std::vector<double> weights;
    thread_local double weightsBinHz = 0;
    if (weights.size() != spectrum.size() || weightsBinHz != binHz) {
        weights.resize(spectrum.size());
        for (std::size_t k = 0; k < weights.size(); ++k) {
            weights[k] = aWeightingPower(static_cast<double>(k) * binHz);
        }
        weightsBinHz = binHz;
    }
    double noise = 0;
    double weightedNoise = 0;
    double weightOfOthers = 0;
    for (std::size_t k = k0; k <= k1; ++k) {
        const double w = weights[k];
        if (owner[k] == 0) {
            noise += spectrum[k];
            weightedNoise += w * spectrum[k];
            ++b.noiseBins;
        } else {
            weightOfOthers += w;
        }
    }
    if (b.noiseBins == 0) {
        return b;
    }
    const double bins = static_cast<double>(k1 - k0 + 1);
    const double width = (band.hiHz - band.loHz) / binHz;
    b.perBin = noise / static_cast<double>(b.noiseBins);
    b.power = b.perBin * width;
    // A component's bins hold the band's mean noise, weighted where they lie; the sum is scaled
    // from the bins counted to the band's width, as the unweighted noise is.
    b.weighted = (weightedNoise + weightOfOthers * b.perBin) * width / bins;
    return b;
}

void measureNoise(ChannelFigures& f, const Settings& settings) {
    if (!f.noise) {
        return;
    }
    NoiseFigures& n = *f.noise;
    const double volts =
        f.channel < settings.fullScaleVolts.size() ? settings.fullScaleVolts[f.channel] : 0.0;
    if (volts > 0) {
        n.fullScaleVolts = volts;
    }
    const double width = n.band.hiHz - n.band.loHz;
    if (n.power > 0 && width > 0) {
        const double rms = std::sqrt(n.power);
        const double density = n.power / width; // full-scale units squared per hertz
        n.densityDbfsPerHz = dbfs(density);
        n.effectiveBits = std::log2(2.0 / rms);
        if (volts > 0) {
            n.rmsUv = rms * volts * 1e6;
            n.densityNvPerRtHz = std::sqrt(density) * volts * 1e9;
        }
    }
    // The samples' spread is the noise's only where nothing else moves them: no tone, not even
    // another channel's leaking in.
    if (!f.tone && f.idle && n.samplesPeakToPeak > 0) {
        n.peakToPeak = n.samplesPeakToPeak;
        n.noiseFreeBits = std::log2(2.0 / n.samplesPeakToPeak);
        if (volts > 0) {
            n.peakToPeakUv = n.samplesPeakToPeak * volts * 1e6;
        }
    }
    n.noiseADbfs = dbfs(n.weightedPower);
    if (f.tone && f.snrDb && n.weightedPower > 0) {
        n.snrADb = 10.0 * std::log10(f.fundamentalPower / n.weightedPower);
    }
    const bool aes17Tone = f.tone && !f.notSine && f.thdnDb && f.fundamentalDbfs &&
                           *f.fundamentalDbfs >= aes17ToneLowestDbfs &&
                           *f.fundamentalDbfs <= aes17ToneHighestDbfs;
    if (aes17Tone) {
        // THD+N of the tone referred to full scale: DR = -THD+N (dB re the tone) - its level.
        n.dynamicRangeMethod = "aes17";
        f.dynamicRangeDb = -*f.thdnDb - *f.fundamentalDbfs;
        double harmonics = 0;
        for (const HarmonicFigure& h : f.harmonics) {
            if (h.dbc && h.hz >= n.band.loHz && h.hz <= n.band.hiHz) {
                harmonics +=
                    aWeightingPower(h.hz) * f.fundamentalPower * std::pow(10.0, *h.dbc / 10);
            }
        }
        if (n.weightedPower + harmonics > 0) {
            n.dynamicRangeADb =
                -10.0 * std::log10((n.weightedPower + harmonics) / f.fundamentalPower) -
                *f.fundamentalDbfs;
        }
    } else if (f.idle && f.dynamicRangeDb) {
        n.dynamicRangeMethod = "idle_noise";
        if (n.noiseADbfs) {
            n.dynamicRangeADb = -*n.noiseADbfs;
        }
    }
}

} // namespace analyse
