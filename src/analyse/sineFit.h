// Least-squares sine fits in the time domain (IEEE Std 1241 and 1057): the three-parameter fit
// at a known frequency, x[n] ~ a cos(w n) + b sin(w n) + c, solved as a linear least-squares
// problem, and the four-parameter fit that also finds the frequency by Gauss-Newton steps from
// a start. No window: every sample counts alike.
//
// Time t = n / fs, n = 0 at the first sample; a fit's phase phi is that of
// x(t) = A cos(2 pi f t + phi) + C. Values in units of full scale.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace analyse {

struct ChannelFigures;
struct Settings;

struct SineFit {
    enum class Status {
        Converged,
        IterationCap, // the frequency still moved after maxIterations steps
        LostTone,     // a step left the band (0 .. fs/2) or the fit stopped being a number
    };
    Status status = Status::Converged;
    double frequencyHz = 0;
    double amplitude = 0; // A, peak, full scale units
    double phaseRad = 0;  // phi in (-pi, pi], t = 0 at the first sample
    double offset = 0;    // C
    double residualRms = 0;
    unsigned iterations = 0; // Gauss-Newton steps taken (0 for the three-parameter fit)
};

struct SineFitOptions {
    unsigned maxIterations = 30;
    // Converged when a step moves the phase at the record's ends by less than this (radians).
    double phaseTolerance = 1e-9;
    // Before the first step the start is moved to the strongest component within this many
    // bins (fs / N) of it, so that a start a few bins off converges to the tone, not a sidelobe.
    double searchBins = 4;
};

// The three-parameter fit at `frequencyHz`. Empty samples, a rate that is not positive or a
// frequency outside (0, fs/2) give amplitude 0 and LostTone.
SineFit fitSine3(std::span<const double> samples, double frequencyHz, double sampleRateHz);

// The four-parameter fit from `startHz`.
SineFit fitSine4(std::span<const double> samples, double startHz, double sampleRateHz,
                 const SineFitOptions& options = {});

// x[n] - (A cos(2 pi f n / fs + phi) + C) for every sample, into `out` (resized).
void sineFitResidual(std::span<const double> samples, const SineFit& fit, double sampleRateHz,
                     std::vector<double>& out);

// ---- Figures ----

// A channel's sine fit, as the analyser reports it.
struct SineFitFigures {
    SineFit fit;
    double amplitudeDbfs = 0;    // 20 log10 A: a full-scale sine is 0 dBFS
    double phaseDeg = 0;         // phi in degrees, (-180, 180]
    double offsetCodes = 0;      // C in 24-bit codes
    double residualRmsCodes = 0; // in 24-bit codes
    double sinadDb = 0;          // (A / sqrt 2) / residual RMS, in dB
    double enobBits = 0;         // IEEE 1241: log2(FSR / (rms sqrt 12)), FSR = 2
    double enobSinadBits = 0;    // (SINAD - 1.76 dB) / 6.02 dB, SINAD the fit's own
    double frequencySigmaHz = 0; // the frequency's standard uncertainty from the residual
};

// The sine fit of a channel with a tone (f.tone), started from its FFT frequency: the figures,
// or empty with a note in f.notes when the fit does not converge. Empty without a tone. A tone
// below the noise (the FFT finds it by its processing gain) converges with a SINAD below 0 dB.
std::optional<SineFitFigures> measureSineFit(ChannelFigures& f, std::span<const double> samples,
                                             double sampleRateHz);

// Gain, phase and delay of each channel that carries the reference's tone, against the
// reference, from three-parameter fits at the reference's fitted frequency.
struct ChannelMatch {
    unsigned channel = 0;
    double gainDb = 0;   // 20 log10(A_ch / A_ref)
    double phaseDeg = 0; // phi_ch - phi_ref, in (-180, 180]
    double delayNs = 0;  // -phase / (360 f): positive, the channel lags the reference
};

struct Matching {
    unsigned reference = 0;
    double frequencyHz = 0;
    std::vector<ChannelMatch> channels; // the reference first
};

// Matching against `reference` (empty: the lowest channel with a fitted tone). Empty when the
// reference has no sine fit. Channels are fitted in parallel.
std::optional<Matching> measureMatching(const std::vector<std::vector<double>>& samples,
                                        const std::vector<ChannelFigures>& channels,
                                        std::optional<unsigned> reference, double sampleRateHz);

// Whether the fits of two channels are of the same tone: their frequencies agree within a
// thousandth of a bin of the record plus ten times their combined uncertainty.
bool sameTone(const SineFitFigures& a, const SineFitFigures& b, std::size_t samples,
              double sampleRateHz);

} // namespace analyse
