#include "analyse/sineFit.h"

#include "analyse/figures.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <thread>

namespace analyse {

namespace {

constexpr long double twoPi = 2 * std::numbers::pi_v<long double>;

// A sine and cosine at every sample n of theta_n = 2 pi fn (n - mid), mid the record's middle,
// fn in cycles per sample: centred, the frequency's column t cos, t sin stays small against the
// others, and the phase reaches half the record's length at most either way.
//
// Four interleaved rotators each step by 4 samples (so that the multiplications do not wait on
// each other), started afresh from the exact angle (reduced to a fraction of a turn in long
// double) every block: the rotation's rounding grows by an ulp or so a step, some 1e-14 over a
// block. Sums run in double within a block of 256 samples and in long double across blocks.
constexpr std::size_t lanes = 4;
constexpr std::size_t blockSamples = 256;

template <std::size_t K> using Sums = std::array<double, K>;

// Calls perSample(sums, x, cos, sin, tau) for every sample, tau = (n - mid) / N, with the
// sums of one lane, and perBlock(first sample, the block's sums) after each block of `block`
// samples (a multiple of the lane count).
template <std::size_t K, typename PerSample, typename PerBlock>
void sweep(std::span<const double> x, long double fn, std::size_t block, PerSample&& perSample,
           PerBlock&& perBlock) {
    const std::size_t n = x.size();
    const long double mid = (static_cast<long double>(n) - 1) / 2;
    const double midD = static_cast<double>(mid);
    const double invN = 1.0 / static_cast<double>(n);
    const long double stepTurns = fn * lanes;
    const double stepCos = static_cast<double>(std::cos(twoPi * stepTurns));
    const double stepSin = static_cast<double>(std::sin(twoPi * stepTurns));
    for (std::size_t first = 0; first < n; first += block) {
        const std::size_t end = std::min(n, first + block);
        std::array<Sums<K>, lanes> acc{};
        std::array<double, lanes> c{};
        std::array<double, lanes> s{};
        for (std::size_t l = 0; l < lanes; ++l) {
            const long double turns = fn * (static_cast<long double>(first + l) - mid);
            const double angle = static_cast<double>(twoPi * (turns - std::floor(turns)));
            c[l] = std::cos(angle);
            s[l] = std::sin(angle);
        }
        std::size_t i = first;
        for (; i + lanes <= end; i += lanes) {
            for (std::size_t l = 0; l < lanes; ++l) {
                perSample(acc[l], x[i + l], c[l], s[l], (static_cast<double>(i + l) - midD) * invN);
                const double nc = c[l] * stepCos - s[l] * stepSin;
                s[l] = s[l] * stepCos + c[l] * stepSin;
                c[l] = nc;
            }
        }
        for (std::size_t l = 0; i + l < end; ++l) {
            perSample(acc[l], x[i + l], c[l], s[l], (static_cast<double>(i + l) - midD) * invN);
        }
        Sums<K> sums{};
        for (std::size_t k = 0; k < K; ++k) {
            sums[k] = (acc[0][k] + acc[1][k]) + (acc[2][k] + acc[3][k]);
        }
        perBlock(first, sums);
    }
}

// The same, the blocks' sums added up in long double.
template <std::size_t K, typename PerSample>
std::array<long double, K> sweepSum(std::span<const double> x, long double fn,
                                    PerSample&& perSample) {
    std::array<long double, K> total{};
    sweep<K>(x, fn, blockSamples, perSample, [&](std::size_t, const Sums<K>& sums) {
        for (std::size_t k = 0; k < K; ++k) {
            total[k] += sums[k];
        }
    });
    return total;
}

// Solves G p = h for a small symmetric system by Gaussian elimination with partial pivoting.
// False when G is singular.
template <std::size_t M>
bool solve(std::array<std::array<long double, M>, M> g, std::array<long double, M> h,
           std::array<long double, M>& p) {
    for (std::size_t col = 0; col < M; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < M; ++r) {
            if (std::fabs(g[r][col]) > std::fabs(g[pivot][col])) {
                pivot = r;
            }
        }
        if (!(std::fabs(g[pivot][col]) > 0)) {
            return false;
        }
        std::swap(g[col], g[pivot]);
        std::swap(h[col], h[pivot]);
        for (std::size_t r = col + 1; r < M; ++r) {
            const long double factor = g[r][col] / g[col][col];
            for (std::size_t k = col; k < M; ++k) {
                g[r][k] -= factor * g[col][k];
            }
            h[r] -= factor * h[col];
        }
    }
    for (std::size_t r = M; r-- > 0;) {
        long double v = h[r];
        for (std::size_t k = r + 1; k < M; ++k) {
            v -= g[r][k] * p[k];
        }
        p[r] = v / g[r][r];
    }
    return std::isfinite(static_cast<double>(p[0]));
}

// a cos theta_n + b sin theta_n + c, theta_n centred as sweep() has it.
struct Centred {
    long double fn = 0; // cycles per sample
    double a = 0;
    double b = 0;
    double c = 0;
};

// The three-parameter least-squares solution at fn.
bool linearFit(std::span<const double> x, Centred& m) {
    enum { cc, ss, cs, c1, s1, xc, xs, x1, count };
    const auto t =
        sweepSum<count>(x, m.fn, [](Sums<count>& a, double v, double c, double s, double) {
            a[cc] += c * c;
            a[ss] += s * s;
            a[cs] += c * s;
            a[c1] += c;
            a[s1] += s;
            a[xc] += v * c;
            a[xs] += v * s;
            a[x1] += v;
        });
    const auto n = static_cast<long double>(x.size());
    std::array<long double, 3> p{};
    if (!solve<3>({{{t[cc], t[cs], t[c1]}, {t[cs], t[ss], t[s1]}, {t[c1], t[s1], n}}},
                  {t[xc], t[xs], t[x1]}, p)) {
        return false;
    }
    m.a = static_cast<double>(p[0]);
    m.b = static_cast<double>(p[1]);
    m.c = static_cast<double>(p[2]);
    return true;
}

double residualRms(std::span<const double> x, const Centred& m) {
    const auto t = sweepSum<1>(x, m.fn, [&m](Sums<1>& a, double v, double c, double s, double) {
        const double r = v - m.a * c - m.b * s - m.c;
        a[0] += r * r;
    });
    return std::sqrt(static_cast<double>(t[0] / static_cast<long double>(x.size())));
}

// The fit as its user reads it: t = 0 at the first sample. With psi = atan2(b, a),
// a cos theta + b sin theta = A cos(theta - psi) and theta_n = 2 pi fn n - 2 pi fn mid.
SineFit toFit(const Centred& m, std::size_t n, double rate, double rms) {
    SineFit f;
    f.frequencyHz = static_cast<double>(m.fn * rate);
    f.amplitude = std::hypot(m.a, m.b);
    f.offset = m.c;
    f.residualRms = rms;
    const long double mid = (static_cast<long double>(n) - 1) / 2;
    long double turns = -m.fn * mid - std::atan2(static_cast<long double>(m.b), m.a) / twoPi;
    turns -= std::floor(turns); // 0 .. 1
    if (turns > 0.5L) {
        turns -= 1;
    }
    f.phaseRad = static_cast<double>(turns * twoPi);
    return f;
}

bool inBand(long double fn) {
    return fn > 0 && fn < 0.5L;
}

// The strongest component within `bins` bins of fn, to a 32nd of a bin: the record is
// demodulated at fn and summed in 64 blocks, whose sequence holds the tone at its offset from
// fn (in cycles per record), which a Hann-windowed scan finds. The offset is taken out first,
// so that it does not lean on a tone near DC.
long double strongestNear(std::span<const double> x, long double fn, double bins) {
    constexpr std::size_t blocks = 64;
    const std::size_t n = x.size();
    if (n < blocks * blockSamples) {
        return fn; // a bin is wide: a start from a spectrum lies within a fraction of one
    }
    const std::size_t block = (n / blocks + lanes - 1) / lanes * lanes;
    enum { xc, xs, c1, s1, x1, count };
    std::vector<Sums<count>> sums;
    sums.reserve(blocks + 1);
    sweep<count>(
        x, fn, block,
        [](Sums<count>& a, double v, double c, double s, double) {
            a[xc] += v * c;
            a[xs] += v * s;
            a[c1] += c;
            a[s1] += s;
            a[x1] += v;
        },
        [&](std::size_t, const Sums<count>& s) { sums.push_back(s); });
    double total = 0;
    for (const auto& s : sums) {
        total += s[x1];
    }
    const double mean = total / static_cast<double>(n);
    std::vector<std::complex<double>> z;
    for (std::size_t m = 0; m < sums.size(); ++m) {
        const auto& s = sums[m];
        // Hann over the blocks: its sidelobes keep a far component from pulling the peak.
        const double w =
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(m) + 0.5) /
                                 static_cast<double>(sums.size()));
        z.emplace_back(w * (s[xc] - mean * s[c1]), -w * (s[xs] - mean * s[s1]));
    }
    double best = 0;
    double bestPower = -1;
    const auto steps = static_cast<int>(std::ceil(bins * 32));
    for (int k = -steps; k <= steps; ++k) {
        const double offset = k / 32.0; // cycles per record
        std::complex<double> sum = 0;
        for (std::size_t m = 0; m < z.size(); ++m) {
            // The block's centre, as a fraction of the record.
            const double at = (static_cast<double>(m * block) + static_cast<double>(block) / 2) /
                              static_cast<double>(n);
            sum += z[m] * std::polar(1.0, -2 * std::numbers::pi * offset * at);
        }
        if (std::norm(sum) > bestPower) {
            bestPower = std::norm(sum);
            best = offset;
        }
    }
    const long double moved = fn + best / static_cast<long double>(n);
    return inBand(moved) ? moved : fn;
}

} // namespace

SineFit fitSine3(std::span<const double> samples, double frequencyHz, double sampleRateHz) {
    SineFit lost;
    lost.status = SineFit::Status::LostTone;
    lost.frequencyHz = frequencyHz;
    if (samples.size() < 3 || !(sampleRateHz > 0)) {
        return lost;
    }
    Centred m;
    m.fn = static_cast<long double>(frequencyHz) / sampleRateHz;
    if (!inBand(m.fn) || !linearFit(samples, m)) {
        return lost;
    }
    SineFit f = toFit(m, samples.size(), sampleRateHz, residualRms(samples, m));
    f.frequencyHz = frequencyHz;
    return f;
}

SineFit fitSine4(std::span<const double> samples, double startHz, double sampleRateHz,
                 const SineFitOptions& options) {
    SineFit lost;
    lost.status = SineFit::Status::LostTone;
    lost.frequencyHz = startHz;
    if (samples.size() < 4 || !(sampleRateHz > 0)) {
        return lost;
    }
    const auto n = static_cast<long double>(samples.size());
    const long double start = static_cast<long double>(startHz) / sampleRateHz;
    if (!inBand(start)) {
        return lost;
    }
    Centred m;
    m.fn = strongestNear(samples, start, options.searchBins);
    if (!linearFit(samples, m)) {
        return lost;
    }
    // Gauss-Newton on (a, b, c, fn): the model's derivative in w = 2 pi fn is
    // (n - mid) (-a sin + b cos), carried as tau (-a sin + b cos), tau = (n - mid) / N, so that
    // its column is of the others' size; its coefficient is then N dw.
    enum { cc, ss, cs, c1, s1, dc, ds, d1, dd, xc, xs, x1, xd, rr, count };
    for (unsigned step = 1; step <= options.maxIterations; ++step) {
        const auto t = sweepSum<count>(
            samples, m.fn, [&m](Sums<count>& a, double v, double c, double s, double tau) {
                const double d = tau * (m.b * c - m.a * s);
                const double r = v - m.a * c - m.b * s - m.c;
                a[cc] += c * c;
                a[ss] += s * s;
                a[cs] += c * s;
                a[c1] += c;
                a[s1] += s;
                a[dc] += d * c;
                a[ds] += d * s;
                a[d1] += d;
                a[dd] += d * d;
                a[xc] += v * c;
                a[xs] += v * s;
                a[x1] += v;
                a[xd] += v * d;
                a[rr] += r * r;
            });
        std::array<long double, 4> p{};
        if (!solve<4>({{{t[cc], t[cs], t[c1], t[dc]},
                        {t[cs], t[ss], t[s1], t[ds]},
                        {t[c1], t[s1], n, t[d1]},
                        {t[dc], t[ds], t[d1], t[dd]}}},
                      {t[xc], t[xs], t[x1], t[xd]}, p)) {
            return lost;
        }
        // The step moves the phase at either end of the record by half of N dw.
        const long double endPhase = std::fabs(p[3]) / 2;
        if (endPhase < options.phaseTolerance) {
            // This pass's parameters are the least-squares solution (the step changes them by
            // less than the tolerance): its residual is theirs.
            SineFit f =
                toFit(m, samples.size(), sampleRateHz, std::sqrt(static_cast<double>(t[rr] / n)));
            f.iterations = step;
            return f;
        }
        m.a = static_cast<double>(p[0]);
        m.b = static_cast<double>(p[1]);
        m.c = static_cast<double>(p[2]);
        m.fn += p[3] / (twoPi * n);
        if (!inBand(m.fn) || !std::isfinite(m.a) || !std::isfinite(m.b) ||
            std::fabs(m.fn - start) * n > options.searchBins + 1) {
            lost.iterations = step;
            return lost;
        }
    }
    SineFit capped = toFit(m, samples.size(), sampleRateHz, 0);
    capped.status = SineFit::Status::IterationCap;
    capped.iterations = options.maxIterations;
    return capped;
}

void sineFitResidual(std::span<const double> samples, const SineFit& fit, double sampleRateHz,
                     std::vector<double>& out) {
    out.resize(samples.size());
    const long double fn = static_cast<long double>(fit.frequencyHz) / sampleRateHz;
    const long double phaseTurns = fit.phaseRad / twoPi;
    const double stepCos = static_cast<double>(std::cos(twoPi * fn));
    const double stepSin = static_cast<double>(std::sin(twoPi * fn));
    for (std::size_t first = 0; first < samples.size(); first += blockSamples) {
        const long double turns = fn * static_cast<long double>(first) + phaseTurns;
        const double angle = static_cast<double>(twoPi * (turns - std::floor(turns)));
        double c = std::cos(angle);
        double s = std::sin(angle);
        for (std::size_t i = first; i < std::min(samples.size(), first + blockSamples); ++i) {
            out[i] = samples[i] - fit.amplitude * c - fit.offset;
            const double nc = c * stepCos - s * stepSin;
            s = s * stepCos + c * stepSin;
            c = nc;
        }
    }
}

namespace {

double degrees(double rad) {
    return rad * 180.0 / std::numbers::pi;
}

// Wrapped to (-180, 180].
double wrapDegrees(double deg) {
    double w = std::fmod(deg, 360.0);
    if (w > 180.0) {
        w -= 360.0;
    } else if (w <= -180.0) {
        w += 360.0;
    }
    return w;
}

// Runs work(i) for i = 0 .. count - 1 on as many threads as there are processors.
template <typename Work> void parallelFor(std::size_t count, Work&& work) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            work(i);
        }
    };
    const std::size_t workers =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), count);
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < workers; ++t) {
        threads.emplace_back(worker);
    }
    worker();
    for (std::thread& t : threads) {
        t.join();
    }
}

} // namespace

std::optional<SineFitFigures> measureSineFit(ChannelFigures& f, std::span<const double> samples,
                                             double sampleRateHz) {
    if (!f.tone || !f.fundamentalHz) {
        return std::nullopt;
    }
    if (f.unusableSamples > 0) {
        return std::nullopt; // its note says so: every sample counts in a fit
    }
    const SineFit fit = fitSine4(samples, *f.fundamentalHz, sampleRateHz);
    if (fit.status != SineFit::Status::Converged) {
        f.notes.push_back("the sine fit did not converge (" +
                          std::string(fit.status == SineFit::Status::IterationCap
                                          ? "its frequency still moved after " +
                                                std::to_string(fit.iterations) + " steps"
                                          : "its frequency left the tone's neighbourhood") +
                          "): no sine-fit figures; the FFT's figures stand");
        return std::nullopt;
    }
    const double signal = fit.amplitude * fit.amplitude / 2;
    const double residual = fit.residualRms * fit.residualRms;
    if (!(residual > 0) || !(signal > 0)) {
        // Only a synthetic sine, exact to its last bit, leaves nothing: its figures are not a
        // converter's.
        f.notes.push_back("the sine fit leaves no residual or finds no sine: no sine-fit figures");
        return std::nullopt;
    }
    SineFitFigures s;
    s.fit = fit;
    s.amplitudeDbfs = 20 * std::log10(fit.amplitude);
    s.phaseDeg = wrapDegrees(degrees(fit.phaseRad));
    s.offsetCodes = fit.offset * codesPerFullScale;
    s.residualRmsCodes = fit.residualRms * codesPerFullScale;
    s.sinadDb = 10 * std::log10(signal / residual);
    s.enobBits = std::log2(2.0 / (fit.residualRms * std::sqrt(12.0)));
    s.enobSinadBits = (s.sinadDb - 10 * std::log10(1.5)) / (20 * std::log10(2.0));
    // The Cramer-Rao bound of a sine's frequency in white noise of the residual's power:
    // var(w) = 24 sigma^2 / (A^2 N (N^2 - 1)), w in radians per sample.
    const auto n = static_cast<double>(samples.size());
    s.frequencySigmaHz = sampleRateHz / (2 * std::numbers::pi) *
                         std::sqrt(24 * residual / (signal * 2 * n * (n * n - 1)));
    return s;
}

bool sameTone(const SineFitFigures& a, const SineFitFigures& b, std::size_t samples,
              double sampleRateHz) {
    const double bin = sampleRateHz / static_cast<double>(samples);
    return std::fabs(a.fit.frequencyHz - b.fit.frequencyHz) <=
           1e-3 * bin + 10 * std::hypot(a.frequencySigmaHz, b.frequencySigmaHz);
}

std::optional<Matching> measureMatching(const std::vector<std::vector<double>>& samples,
                                        const std::vector<ChannelFigures>& channels,
                                        std::optional<unsigned> reference, double sampleRateHz) {
    if (!reference) {
        for (const ChannelFigures& f : channels) {
            if (f.sineFit) {
                reference = f.channel;
                break;
            }
        }
    }
    if (!reference || *reference >= channels.size() || !channels[*reference].sineFit ||
        samples.size() != channels.size()) {
        return std::nullopt;
    }
    const SineFitFigures& ref = *channels[*reference].sineFit;
    Matching m;
    m.reference = *reference;
    m.frequencyHz = ref.fit.frequencyHz;
    std::vector<unsigned> matched{*reference};
    for (const ChannelFigures& f : channels) {
        if (f.channel != *reference && f.sineFit &&
            sameTone(ref, *f.sineFit, samples[f.channel].size(), sampleRateHz)) {
            matched.push_back(f.channel);
        }
    }
    std::vector<SineFit> fits(matched.size());
    parallelFor(matched.size(), [&](std::size_t i) {
        fits[i] = fitSine3(samples[matched[i]], m.frequencyHz, sampleRateHz);
    });
    for (std::size_t i = 0; i < matched.size(); ++i) {
        if (fits[i].status != SineFit::Status::Converged || !(fits[i].amplitude > 0)) {
            continue;
        }
        ChannelMatch c;
        c.channel = matched[i];
        if (i > 0) {
            c.gainDb = 20 * std::log10(fits[i].amplitude / fits[0].amplitude);
            c.phaseDeg = wrapDegrees(degrees(fits[i].phaseRad - fits[0].phaseRad));
            c.delayNs = -c.phaseDeg / (360 * m.frequencyHz) * 1e9;
        }
        m.channels.push_back(c);
    }
    if (m.channels.empty() || m.channels.front().channel != *reference) {
        return std::nullopt;
    }
    return m;
}

} // namespace analyse
