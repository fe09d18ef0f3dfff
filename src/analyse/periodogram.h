// Power spectra of recorded channels: windowed records, FFT, averaged.
#pragma once

#include "analyse/window.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace analyse {

// A sample beyond this magnitude (in units of full scale) is not a converter's reading but a
// damaged value, as are infinities and NaNs: a float file can hold them, an integer one cannot.
constexpr double maxSampleMagnitude = 1e6;

inline bool usableSample(double x) {
    return std::fabs(x) <= maxSampleMagnitude; // false for NaN
}

// One channel's spectrum and the offset taken out of it.
struct ChannelSpectrum {
    // N/2 + 1 bins from DC to half the sample rate, DC's bin empty (the offset is taken out).
    std::vector<double> power;
    // The records' window-weighted means, averaged: the offset, which a tone whose main lobe
    // clears DC leaves untouched (unlike the plain mean of a partial period).
    double dc = 0;
    // Samples that are not usable (usableSample): left out of the offset and read as the offset
    // in the transform.
    std::uint64_t unusable = 0;
};

// The one-sided power spectrum of a record of N samples (values in units of full scale), as
// N/2 + 1 bins from DC to half the sample rate. Each bin holds the power that falls into it with
// the window's noise bandwidth taken out: the bins of white noise of variance s^2 add up to s^2,
// and the bins of a sine's main lobe add up to its power A^2/2, wherever it falls between bins.
// Each record's offset (its window-weighted mean) is taken out before the window, so that the
// windowed record sums to zero: DC's bin is empty and the offset leaves no lobe around it.
class SpectrumAnalyser {
public:
    SpectrumAnalyser(WindowKind window, std::size_t fftSize);
    ~SpectrumAnalyser();
    SpectrumAnalyser(const SpectrumAnalyser&) = delete;
    SpectrumAnalyser& operator=(const SpectrumAnalyser&) = delete;

    const Window& window() const { return window_; }
    std::size_t fftSize() const { return window_.values().size(); }

    // Room for one transform. A worker that analyses channel after channel keeps one, so that
    // every channel does not take (and fault in) fresh megabytes.
    struct Workspace {
        std::vector<double> record;
    };

    // The power spectrum of one channel, averaged over `samples.size() / fftSize()` consecutive
    // records. Safe to call from several threads at once, each with its own workspace.
    ChannelSpectrum powerSpectrum(std::span<const double> samples, Workspace& workspace) const;

    // The same spectrum summed record by record: `add` the records in the order of the
    // samples, in as many calls as suit, then `finish`. The sums are those powerSpectrum makes
    // over all the records at once, to the last bit.
    struct Sums {
        std::vector<double> power; // N/2 + 1 bins, unscaled
        double dc = 0;             // the records' offsets, summed
        std::uint64_t unusable = 0;
        std::size_t records = 0;
    };
    // Adds `samples.size() / fftSize()` records.
    void add(std::span<const double> samples, Sums& sums, Workspace& workspace) const;
    ChannelSpectrum finish(Sums&& sums) const;

private:
    struct Fft;
    Window window_;
    std::unique_ptr<Fft> fft_;
};

} // namespace analyse
