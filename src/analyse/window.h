// The window applied to each record before its FFT. All three are cosine sums, evaluated
// periodically (DFT-even) as spectral analysis wants.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace analyse {

enum class WindowKind {
    BlackmanHarris7, // sidelobes below -180 dB: the floor of a 24-bit converter stays visible
    Hann,            // sidelobes fall off slowly: a strong tone's leakage masks a low floor
    FlatTop,         // amplitude flat to 0.01 dB across a bin, wide main lobe
};

std::optional<WindowKind> windowFromName(std::string_view name); // "bh7", "hann", "flattop"
const char* windowName(WindowKind kind);
// The cosine sum's coefficients a0, a1, ...: w[n] = sum_k (-1)^k a_k cos(2 pi k n / N).
std::span<const double> windowCoefficients(WindowKind kind);

class Window {
public:
    // `size`: a power of two, at least 4.
    Window(WindowKind kind, std::size_t size);

    WindowKind kind() const { return kind_; }
    const std::vector<double>& values() const { return values_; }
    double sum() const { return sum_; }
    double sumOfSquares() const { return sumSquares_; }
    // Equivalent noise bandwidth in bins: how much more white noise a bin collects than a bin
    // of the rectangular window.
    double enbwBins() const;
    // Bins either side of a tone's centre bin that hold its power: the main lobe (zeros at
    // +-terms bins for a cosine sum), widened for Hann, whose first sidelobes still carry
    // 0.01 dB of a tone between bins.
    unsigned lobeHalfWidth() const;

private:
    WindowKind kind_;
    std::vector<double> values_;
    double sum_ = 0;
    double sumSquares_ = 0;
};

} // namespace analyse
