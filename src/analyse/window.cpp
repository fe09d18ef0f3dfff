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

std::span<const double> coefficients(WindowKind kind) {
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

} // namespace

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
    const std::span<const double> a = coefficients(kind);
    const double step = 2.0 * std::numbers::pi / static_cast<double>(size);
    for (std::size_t n = 0; n < size; ++n) {
        double w = 0;
        double sign = 1;
        for (std::size_t k = 0; k < a.size(); ++k) {
            // Reduce k*n modulo N first: the cosine's argument stays below 2 pi.
            w += sign * a[k] * std::cos(step * static_cast<double>((k * n) % size));
            sign = -sign;
        }
        values_[n] = w;
        sum_ += w;
        sumSquares_ += w * w;
    }
}

double Window::enbwBins() const {
    return static_cast<double>(values_.size()) * sumSquares_ / (sum_ * sum_);
}

unsigned Window::lobeHalfWidth() const {
    const auto terms = static_cast<unsigned>(coefficients(kind_).size());
    return kind_ == WindowKind::Hann ? terms + 2 : terms;
}

} // namespace analyse
