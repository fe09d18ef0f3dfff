// Power spectra of recorded channels: windowed records, FFT, averaged.
#pragma once

#include "analyse/window.h"

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace analyse {

// The one-sided power spectrum of a record of N samples (values in units of full scale), as
// N/2 + 1 bins from DC to half the sample rate. Each bin holds the power that falls into it with
// the window's noise bandwidth taken out: the bins of white noise of variance s^2 add up to s^2,
// and the bins of a sine's main lobe add up to its power A^2/2, wherever it falls between bins.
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
        std::vector<std::complex<double>> windowed;
        std::vector<std::complex<double>> bins;
    };

    // The power spectra of two channels of the same length, each averaged over
    // `samples.size() / fftSize()` consecutive records. Both go through one complex transform
    // of N points, the first channel as its real part and the second as its imaginary part,
    // which costs less than a real transform of each. `second` may be empty: its spectrum is
    // then empty too. Safe to call from several threads at once, each with its own workspace.
    std::pair<std::vector<double>, std::vector<double>> powerSpectra(std::span<const double> first,
                                                                     std::span<const double> second,
                                                                     Workspace& workspace) const;

private:
    struct Fft;
    Window window_;
    std::unique_ptr<Fft> fft_;
};

} // namespace analyse
