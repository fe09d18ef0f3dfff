#include "analyse/window.h"

#include <cmath>
#include <numbers>
#include <span>

namespace analyse {

namespace {

// Cosine-sum coefficients a0, a1, ...: w[n] = sum_k (-1)^k a_k cos(2 pi k n / N).
// 7-term Blackman-Harris: the minimum-sidelobe set (about -180 dB) of Albrecht's family.
constexpr double blackmanHarris7[] = {0.27105140069342, 0.43329793923448, 0.21812299954311,
                                      0.06592544638803, 0.01081174209837, 0.00077658482522,
                                      0.00001388721735};
constexpr double hann[] = {0.5, 0.5};
// The 5-term flat-top window of D'Antona and Ferrero, as commonly tabulated.
constexpr double flatTop[] = {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368};

} // namespace

std::span<const double> windowCoefficients(WindowKind kind) {
    switch (kind) {
    case WindowKind::BlackmanHarris7:
        return blackmanHarris7;
    case WindowKind::Hann:
        return hann;
    case WindowKind::FlatTop:
        return flatTop;
    }
    return blackmanHarris7;
}

std::optional<WindowKind> windowFromName(std::string_view name) {
    if (name == "bh7") {
        return WindowKind::BlackmanHarris7;
    }
    if (name == "hann") {
        return WindowKind::Hann;
    }
    if (name == "flattop") {
        return WindowKind::FlatTop;
    }
    return std::nullopt;
}

const char* windowName(WindowKind kind) {
    switch (kind) {
    case WindowKind::BlackmanHarris7:
        return "bh7";
    case WindowKind::Hann:
        return "hann";
    case WindowKind::FlatTop:
        return "flattop";
    }
    return "?";
}

Window::Window(WindowKind kind, std::size_t size) : kind_(kind), values_(size) {
    const std::span<const double> a = windowCoefficients(kind);
    // cos(2 pi m / N) for every m from one quarter wave: a 2^20-point window needs only 2^18
    // cosines instead of seven per sample. N is a power of two, so N/4 is whole.
    const std::size_t quarter = size / 4;
    std::vector<double> wave(quarter + 1);
    for (std::size_t m = 0; m <= quarter; ++m) {
        wave[m] =
            std::cos(2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(size));
    }
    const auto cosine = [&](std::size_t m) {
        m &= size - 1; // N is a power of two
        if (m > size / 2) {
            m = size - m; // cos(2 pi - x) = cos(x)
        }
        return m <= quarter ? wave[m] : -wave[size / 2 - m]; // cos(pi - x) = -cos(x)
    };
    // The window is symmetric about N/2: w[N - n] = w[n].
    for (std::size_t n = 0; n <= size / 2; ++n) {
        double w = 0;
        double sign = 1;
        for (std::size_t k = 0; k < a.size(); ++k) {
            w += sign * a[k] * cosine(k * n);
            sign = -sign;
        }
        values_[n] = w;
        if (n != 0) {
            values_[size - n] = w;
        }
    }
    for (const double w : values_) {
        sum_ += w;
        sumSquares_ += w * w;
    }
}

double Window::enbwBins() const {
    return static_cast<double>(values_.size()) * sumSquares_ / (sum_ * sum_);
}

unsigned Window::lobeHalfWidth() const {
    const auto terms = static_cast<unsigned>(windowCoefficients(kind_).size());
    return kind_ == WindowKind::Hann ? terms + 2 : terms;
}

} // namespace analyse
