#include "analyse/periodogram.h"

#include "analyse/bigBuffer.h"

// The workers are the analyser's own (one channel each): pocketfft's thread pool stays out. Its
// SIMD types serve transforms of several arrays at once, which the analyser does not make; they
// also allocate with aligned_alloc at sizes that are not multiples of the alignment, which C
// does not allow (AddressSanitizer says so): plain malloc in their place.
#define POCKETFFT_NO_MULTITHREADING
#define POCKETFFT_NO_VECTORS

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

// pocketfft takes a scratch buffer of N doubles on every transform and gives it back at the end
// of it. Given back to the system, its megabytes fault in afresh on the next transform, which
// then costs half as much again. Its buffers come from here instead (its unqualified malloc and
// free find these before the global ones): each thread keeps its largest buffer for its next
// transform, on huge pages where the system has them.
namespace pocketfft::detail {
namespace {

// A block's size sits before it, in a header that keeps malloc's alignment.
constexpr std::size_t header = alignof(std::max_align_t);
constexpr std::size_t keptFrom = std::size_t{1} << 20;

struct KeptBlock {
    void* raw = nullptr;
    std::size_t bytes = 0;
    KeptBlock() = default;
    KeptBlock(const KeptBlock&) = delete;
    KeptBlock& operator=(const KeptBlock&) = delete;
    ~KeptBlock() { std::free(raw); }
};
thread_local KeptBlock kept;

} // namespace

void* malloc(std::size_t bytes) {
    if (bytes >= keptFrom && kept.raw != nullptr && kept.bytes >= bytes) {
        void* raw = kept.raw;
        kept.raw = nullptr;
        return static_cast<char*>(raw) + header;
    }
    void* raw = std::malloc(bytes + header);
    if (raw == nullptr) {
        return nullptr;
    }
    if (bytes >= keptFrom) {
        analyse::adviseHugePages(raw, bytes + header);
    }
    std::memcpy(raw, &bytes, sizeof bytes);
    return static_cast<char*>(raw) + header;
}

void free(void* block) {
    if (block == nullptr) {
        return;
    }
    void* raw = static_cast<char*>(block) - header;
    std::size_t bytes = 0;
    std::memcpy(&bytes, raw, sizeof bytes);
    if (bytes >= keptFrom && (kept.raw == nullptr || kept.bytes < bytes)) {
        std::swap(raw, kept.raw);
        kept.bytes = bytes;
    }
    std::free(raw);
}

} // namespace pocketfft::detail

#include <pocketfft_hdronly.h>

#include <algorithm>

namespace analyse {

// pocketfft's real transform in double precision (a 24-bit converter's noise floor lies near
// -150 dBFS per bin, below what single precision resolves), planned once per FFT size. It
// transforms in place into FFTPACK's half-complex order: r0, r1, i1, r2, i2, ..., r(N/2).
struct SpectrumAnalyser::Fft {
    explicit Fft(std::size_t n) : plan(n) {}
    pocketfft::detail::pocketfft_r<double> plan;
};

SpectrumAnalyser::SpectrumAnalyser(WindowKind window, std::size_t fftSize)
    : window_(window, fftSize), fft_(std::make_unique<Fft>(fftSize)) {}

SpectrumAnalyser::~SpectrumAnalyser() = default;

ChannelSpectrum SpectrumAnalyser::powerSpectrum(std::span<const double> samples,
                                                Workspace& workspace) const {
    Sums sums;
    add(samples, sums, workspace);
    return finish(std::move(sums));
}

void SpectrumAnalyser::add(std::span<const double> samples, Sums& sums,
                           Workspace& workspace) const {
    const std::size_t n = fftSize();
    const std::size_t half = n / 2;
    const std::size_t records = samples.size() / n;
    const std::vector<double>& w = window_.values();
    std::vector<double>& y = workspace.record;
    if (y.size() != n) {
        y = zeroedBuffer(n);
    }
    if (sums.power.size() != half + 1) {
        sums.power = zeroedBuffer(half + 1);
    }
    std::vector<double>& power = sums.power;

    for (std::size_t r = 0; r < records; ++r) {
        const double* x = samples.data() + r * n;
        // The offset: the window-weighted mean, sum(w x) / sum(w).
        double weighted = 0;
        double weights = 0;
        std::uint64_t unusable = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (usableSample(x[i])) {
                weighted += w[i] * x[i];
                weights += w[i];
            } else {
                ++unusable;
            }
        }
        const double dc = weights > 0 ? weighted / weights : 0.0;
        sums.dc += dc;
        sums.unusable += unusable;
        if (unusable == 0) {
            for (std::size_t i = 0; i < n; ++i) {
                y[i] = (x[i] - dc) * w[i];
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                y[i] = usableSample(x[i]) ? (x[i] - dc) * w[i] : 0.0;
            }
        }
        fft_->plan.exec(y.data(), 1.0, true);
        // One-sided: the bins between DC and N/2 count twice, for the negative frequencies.
        power[0] += y[0] * y[0];
        for (std::size_t k = 1; k < half; ++k) {
            const double re = y[2 * k - 1];
            const double im = y[2 * k];
            power[k] += 2.0 * (re * re + im * im);
        }
        power[half] += y[n - 1] * y[n - 1];
    }
    sums.records += records;
}

ChannelSpectrum SpectrumAnalyser::finish(Sums&& sums) const {
    const std::size_t n = fftSize();
    const std::size_t records = sums.records;
    ChannelSpectrum out;
    out.power = sums.power.size() == n / 2 + 1 ? std::move(sums.power) : zeroedBuffer(n / 2 + 1);
    // |X[k]|^2 of white noise of variance s^2 is s^2 * sum(w^2); N/2 one-sided bins share it.
    const double scale =
        1.0 / (static_cast<double>(n) * window_.sumOfSquares() * static_cast<double>(records));
    for (double& p : out.power) {
        p *= scale;
    }
    out.dc = records > 0 ? sums.dc / static_cast<double>(records) : 0.0;
    out.unusable = sums.unusable;
    return out;
}

} // namespace analyse
