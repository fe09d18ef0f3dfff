// Noise as a converter's datasheet gives it: in volts and in a density, as effective and
// noise-free bits, A-weighted (IEC 61672) and in a band, and the dynamic range by AES17's
// -60 dBFS method.
#pragma once

#include "util/measureOptions.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace analyse {

struct ChannelFigures;
struct Settings;

using Band = measureOptions::Band;

// |A(f)|^2, the power response of IEC 61672's A-weighting: the analog filter of its four pole
// frequencies, evaluated at `hz` exactly, 1 at 1 kHz.
double aWeightingPower(double hz);

// AES17's dynamic range is measured with a tone of -60 dBFS; tones within these levels are
// taken for one.
constexpr double aes17ToneLowestDbfs = -70.0;
constexpr double aes17ToneHighestDbfs = -50.0;

// The noise of one averaged power spectrum within a band: the bins whose centres lie in it.
struct BandNoise {
    double perBin = 0;         // mean power of the band's noise bins
    double power = 0;          // perBin times the band's width in bins: the band's noise
    double weighted = 0;       // the same, each bin weighted by |A(f)|^2
    std::size_t noiseBins = 0; // noise bins in the band
};
// `owner[k]` is 0 where bin k is noise, anything else where a component (DC, a tone, a
// harmonic) holds it: those bins are counted at the band's mean noise per bin.
BandNoise bandNoise(std::span<const double> spectrum, std::span<const std::uint8_t> owner,
                    double binHz, Band band);

// A channel's noise figures. Levels and powers are in units of full scale (a full-scale sine's
// power is 0.5); volts where the full scale is known.
struct NoiseFigures {
    Band band; // the band the noise is taken over
    // From the spectrum (measureChannel): the noise figure of the channel, and A-weighted.
    double power = 0;
    double weightedPower = 0;
    // From the samples (measureChannel): their largest less their smallest, and how many.
    double samplesPeakToPeak = 0;
    std::uint64_t samplesCounted = 0;

    // measureNoise:
    std::optional<double> fullScaleVolts;
    std::optional<double> rmsUv;
    std::optional<double> peakToPeakUv;     // idle channels only
    std::optional<double> peakToPeak;       // in units of full scale, idle channels only
    std::optional<double> densityNvPerRtHz; // the band's mean density, in volts
    std::optional<double> densityDbfsPerHz; // the power in 1 Hz relative to a full-scale sine
    std::optional<double> effectiveBits;    // log2(2 / rms): full scale spans 2
    std::optional<double> noiseFreeBits;    // log2(2 / peak-to-peak), idle channels only
    std::optional<double> noiseADbfs;       // A-weighted noise
    std::optional<double> snrADb;           // fundamental over the A-weighted noise
    std::optional<double> dynamicRangeADb;  // by the same method as the channel's DR
    std::string dynamicRangeMethod;         // "aes17", "idle_noise" or empty (none)
};

// Completes `f.noise` (filled in part by measureChannel) once the channel's figures are final,
// its crosstalk included; sets the dynamic range of a channel that carries a tone near -60 dBFS
// (AES17). Does nothing for a channel without noise figures.
void measureNoise(ChannelFigures& f, const Settings& settings);

} // namespace analyse
