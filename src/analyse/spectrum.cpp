#include "analyse/spectrum.h"

#include <kissfft/kissfft.hh>

#include <complex>

namespace analyse {

// KISS FFT's C++ template in double precision: a 24-bit converter's noise floor lies near
// -150 dBFS per bin, below what single precision resolves. Its real-input transform of N samples
// runs one complex FFT of N/2 points.
struct SpectrumAnalyser::Fft {
    explicit Fft(std::size_t n) : plan(n / 2, false) {}
    kissfft<double> plan;
};

SpectrumAnalyser::SpectrumAnalyser(WindowKind window, std::size_t fftSize)
    : window_(window, fftSize), fft_(std::make_unique<Fft>(fftSize)) {}

SpectrumAnalyser::~SpectrumAnalyser() = default;

std::vector<double> SpectrumAnalyser::powerSpectrum(std::span<const double> samples,
                                                    Workspace& workspace) const {
    const std::size_t n = fftSize();
    const std::size_t half = n / 2;
    const std::size_t records = samples.size() / n;
    const std::vector<double>& w = window_.values();
    std::vector<double>& windowed = workspace.windowed;
    std::vector<std::complex<double>>& bins = workspace.bins;
    windowed.resize(n);
    bins.resize(half);
    std::vector<double> power(half + 1, 0.0);

    for (std::size_t r = 0; r < records; ++r) {
        const double* x = samples.data() + r * n;
        for (std::size_t i = 0; i < n; ++i) {
            windowed[i] = x[i] * w[i];
        }
        fft_->plan.transform_real(windowed.data(), bins.data());
        // transform_real packs the two real bins, DC and N/2, into bins[0].
        power[0] += bins[0].real() * bins[0].real();
        power[half] += bins[0].imag() * bins[0].imag();
        for (std::size_t k = 1; k < half; ++k) {
            power[k] += 2.0 * std::norm(bins[k]);
        }
    }
    // |X[k]|^2 of white noise of variance s^2 is s^2 * sum(w^2); N/2 one-sided bins share it.
    const double scale =
        1.0 / (static_cast<double>(n) * window_.sumOfSquares() * static_cast<double>(records));
    for (double& p : power) {
        p *= scale;
    }
    return power;
}

} // namespace analyse
