#include "analyse/periodogram.h"

#include <kissfft/kissfft.hh>

#include <algorithm>
#include <complex>

namespace analyse {

// KISS FFT's C++ template in double precision: a 24-bit converter's noise floor lies near
// -150 dBFS per bin, below what single precision resolves. One complex transform of N points
// takes two real channels, in less time than KISS FFT's real transform (a complex one of N/2
// points and a pass of twiddles) of each.
struct SpectrumAnalyser::Fft {
    explicit Fft(std::size_t n) : plan(n, false) {}
    kissfft<double> plan;
};

SpectrumAnalyser::SpectrumAnalyser(WindowKind window, std::size_t fftSize)
    : window_(window, fftSize), fft_(std::make_unique<Fft>(fftSize)) {}

SpectrumAnalyser::~SpectrumAnalyser() = default;

std::pair<std::vector<double>, std::vector<double>>
SpectrumAnalyser::powerSpectra(std::span<const double> first, std::span<const double> second,
                               Workspace& workspace) const {
    // In a shared transform each channel picks up the other's rounding errors, some 300 dB
    // below it: nothing beside a converter's noise, but a silent input (all zeros) would show
    // its partner's tone. A silent channel is transformed alone, to a spectrum of zeros.
    const auto silent = [](std::span<const double> x) {
        return std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; });
    };
    if (!second.empty() && (silent(first) || silent(second))) {
        return {powerSpectra(first, {}, workspace).first,
                powerSpectra(second, {}, workspace).first};
    }

    const std::size_t n = fftSize();
    const std::size_t half = n / 2;
    const std::size_t records = first.size() / n;
    const bool pair = !second.empty();
    const std::vector<double>& w = window_.values();
    std::vector<std::complex<double>>& windowed = workspace.windowed;
    std::vector<std::complex<double>>& bins = workspace.bins;
    windowed.resize(n);
    bins.resize(n);
    std::vector<double> a(half + 1, 0.0);
    std::vector<double> b(pair ? half + 1 : 0, 0.0);

    for (std::size_t r = 0; r < records; ++r) {
        const double* x = first.data() + r * n;
        const double* y = pair ? second.data() + r * n : nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            windowed[i] = {x[i] * w[i], pair ? y[i] * w[i] : 0.0};
        }
        fft_->plan.transform(windowed.data(), bins.data());
        // With z = x + jy, Z[k] = X[k] + jY[k], and the transforms of the real x and y are
        // conjugate-symmetric: X[k] = (Z[k] + conj(Z[N-k])) / 2, Y[k] = (Z[k] - conj(Z[N-k])) / 2j.
        // DC and N/2 are their own mirror images: X is the real part there, Y the imaginary.
        a[0] += bins[0].real() * bins[0].real();
        a[half] += bins[half].real() * bins[half].real();
        if (pair) {
            b[0] += bins[0].imag() * bins[0].imag();
            b[half] += bins[half].imag() * bins[half].imag();
        }
        // The other bins count twice, for the negative frequencies: 2 |X[k]|^2 is half of
        // |Z[k] + conj(Z[N-k])|^2.
        for (std::size_t k = 1; k < half; ++k) {
            const std::complex<double> z = bins[k];
            const std::complex<double> mirror = std::conj(bins[n - k]);
            a[k] += 0.5 * std::norm(z + mirror);
            if (pair) {
                b[k] += 0.5 * std::norm(z - mirror);
            }
        }
    }
    // |X[k]|^2 of white noise of variance s^2 is s^2 * sum(w^2); N/2 one-sided bins share it.
    const double scale =
        1.0 / (static_cast<double>(n) * window_.sumOfSquares() * static_cast<double>(records));
    for (double& p : a) {
        p *= scale;
    }
    for (double& p : b) {
        p *= scale;
    }
    return {std::move(a), std::move(b)};
}

} // namespace analyse
