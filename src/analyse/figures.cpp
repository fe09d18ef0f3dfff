#include "analyse/figures.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

namespace analyse {

namespace {

// Which component a spectrum bin belongs to.
enum Owner : std::uint8_t {
    ownedByNoise = 0,
    ownedByFundamental = 1, // harmonics own bins 2..9 by their order
    ownedByDc = maxHarmonic + 1,
};

// A tone must stand this far above the noise its own bins hold to count as one.
constexpr double toneOverLobeNoise = 10.0;
// A channel whose tone is this far below another's at the same frequency only carries crosstalk.
constexpr double crosstalkBelowSourceDb = 20.0;

std::optional<double> ratioDb(double num, double den) {
    if (!(num > 0) || !(den > 0)) {
        return std::nullopt;
    }
    return 10.0 * std::log10(num / den);
}

std::size_t distance(std::size_t a, std::size_t b) {
    return a > b ? a - b : b - a;
}

// Marks the bins centre +- width that are still noise as belonging to `owner`.
void claim(std::vector<std::uint8_t>& owner, std::size_t centre, unsigned width, std::uint8_t who) {
    const std::size_t first = centre > width ? centre - width : 0;
    const std::size_t last = std::min(centre + width, owner.size() - 1);
    for (std::size_t k = first; k <= last; ++k) {
        if (owner[k] == ownedByNoise) {
            owner[k] = who;
        }
    }
}

} // namespace

std::optional<double> powerToDbfs(double power) {
    return ratioDb(power, 0.5);
}

ChannelFigures measureChannel(unsigned channel, std::span<const double> samples,
                              std::span<const double> spectrum, const Settings& settings,
                              const Window& window) {
    ChannelFigures f;
    f.channel = channel;

    // ---- Time domain ----
    // Four interleaved sums, so that the additions do not wait on each other (and the sums of
    // 2^20 samples lose less to rounding). Lane l takes every sample i with i % 4 == l; whole
    // groups of four first, in a loop the compiler turns into vector instructions.
    constexpr std::size_t lanes = 4;
    std::array<double, lanes> sums{};
    std::array<double, lanes> squareSums{};
    std::array<double, lanes> highs{};
    std::array<double, lanes> lows{};
    const auto add = [&](std::size_t lane, double x) {
        sums[lane] += x;
        squareSums[lane] += x * x;
        highs[lane] = std::max(highs[lane], x);
        lows[lane] = std::min(lows[lane], x);
    };
    const std::size_t whole = samples.size() - samples.size() % lanes;
    for (std::size_t i = 0; i < whole; i += lanes) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            add(lane, samples[i + lane]);
        }
    }
    for (std::size_t i = whole; i < samples.size(); ++i) {
        add(i - whole, samples[i]);
    }
    const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    const double squares = (squareSums[0] + squareSums[1]) + (squareSums[2] + squareSums[3]);
    const double high = std::max({highs[0], highs[1], highs[2], highs[3]});
    const double low = std::min({lows[0], lows[1], lows[2], lows[3]});
    const double peak = std::max(high, -low);
    // The 24-bit range ends at -2^23 and 2^23 - 1 codes. Clipping is rare: the samples are
    // counted only when the extremes reach either end.
    const double top = (codesPerFullScale - 1) / codesPerFullScale;
    if (high >= top || low <= -1.0) {
        f.clippedSamples = static_cast<std::uint64_t>(std::count_if(
            samples.begin(), samples.end(), [&](double x) { return x >= top || x <= -1.0; }));
    }
    const double count = static_cast<double>(samples.size());
    const double mean = samples.empty() ? 0.0 : sum / count;
    f.dcDbfs = powerToDbfs(mean * mean);
    f.dcCodes = mean * codesPerFullScale;
    f.rmsDbfs = samples.empty() ? std::nullopt : powerToDbfs(squares / count);
    f.peakDbfs = ratioDb(peak * peak, 1.0);

    // ---- Spectrum ----
    const std::size_t n = settings.fftSize;
    const std::size_t half = n / 2;
    const unsigned width = window.lobeHalfWidth();
    const double enbw = window.enbwBins();
    const double binHz = settings.sampleRateHz / static_cast<double>(n);
    std::vector<std::uint8_t> owner(half + 1, ownedByNoise);
    claim(owner, 0, width, ownedByDc);

    std::size_t peakBin = 0;
    for (std::size_t k = width + 1; k <= half; ++k) {
        if (peakBin == 0 || spectrum[k] > spectrum[peakBin]) {
            peakBin = k;
        }
    }
    double centre = 0; // the fundamental's frequency in bins: its main lobe's centroid
    if (peakBin != 0 && spectrum[peakBin] > 0) {
        claim(owner, peakBin, width, ownedByFundamental);
        double lobe = 0;
        double moment = 0;
        for (std::size_t k = peakBin - width; k <= std::min(peakBin + width, half); ++k) {
            lobe += spectrum[k];
            moment += static_cast<double>(k) * spectrum[k];
        }
        centre = moment / lobe;
        // Harmonics beyond half the sample rate fold back into the band.
        for (unsigned h = 2; h <= maxHarmonic; ++h) {
            double at = std::fmod(h * centre, static_cast<double>(n));
            if (at > static_cast<double>(half)) {
                at = static_cast<double>(n) - at;
            }
            const auto bin = static_cast<std::size_t>(std::lround(at));
            f.harmonics.push_back({h, at * binHz, std::nullopt});
            if (owner[bin] == ownedByNoise) {
                claim(owner, bin, width, static_cast<std::uint8_t>(h));
            }
        }
    }

    // Power and bin count of each component, and the mean noise per bin.
    const auto tally = [&] {
        std::array<double, ownedByDc + 1> power{};
        std::array<std::size_t, ownedByDc + 1> bins{};
        for (std::size_t k = 0; k <= half; ++k) {
            power[owner[k]] += spectrum[k];
            ++bins[owner[k]];
        }
        return std::pair{power, bins};
    };
    auto [power, bins] = tally();
    double perBin =
        bins[ownedByNoise] ? power[ownedByNoise] / static_cast<double>(bins[ownedByNoise]) : 0.0;
    // Each component's bins also hold noise: take out what the noise bins say it holds.
    const auto component = [&](unsigned who) {
        return power[who] - perBin * static_cast<double>(bins[who]);
    };
    const double fundamental = component(ownedByFundamental);
    f.tone = peakBin != 0 && fundamental > toneOverLobeNoise * perBin *
                                               static_cast<double>(bins[ownedByFundamental]);

    if (!f.tone) {
        // No tone: everything but DC is noise.
        f.harmonics.clear();
        std::replace_if(
            owner.begin(), owner.end(), [](std::uint8_t o) { return o != ownedByDc; },
            ownedByNoise);
        std::tie(power, bins) = tally();
        perBin = bins[ownedByNoise] ? power[ownedByNoise] / static_cast<double>(bins[ownedByNoise])
                                    : 0.0;
    }
    // The noise bins stand for the whole band, including the bins the components cover.
    const double noise = perBin * static_cast<double>(half);
    f.noisePerBin = perBin;
    f.noiseDbfs = powerToDbfs(noise);
    f.noiseFloorDbfsPerBin = powerToDbfs(perBin);
    if (noise > 0) {
        f.noiseRmsCodes = std::sqrt(noise) * codesPerFullScale;
    }
    f.idle = !f.tone;
    if (!f.tone) {
        if (f.noiseDbfs) {
            f.dynamicRangeDb = -*f.noiseDbfs;
        }
        return f;
    }

    f.fundamentalBin = peakBin;
    f.fundamentalPower = fundamental;
    f.fundamentalHz = centre * binHz;
    f.fundamentalDbfs = powerToDbfs(fundamental);
    double harmonics = 0;
    double spur = 0;
    for (HarmonicFigure& h : f.harmonics) {
        const auto bin = static_cast<std::size_t>(std::lround(h.hz / binHz));
        if (owner[bin] != h.order) {
            continue; // on DC, the fundamental or a lower harmonic
        }
        // Unclipped, so that the noise taken out of each harmonic's bins averages out in THD.
        const double p = component(h.order);
        harmonics += p;
        spur = std::max(spur, p);
        // Listed only where it stands above the noise its bins hold.
        if (p > perBin * static_cast<double>(bins[h.order])) {
            h.dbc = ratioDb(p, fundamental);
        }
    }
    harmonics = std::max(harmonics, 0.0);
    // The largest other spur: the highest noise bin, read as a tone in it would read (its bin
    // times the window's noise bandwidth), or the power of its lobe when a tone between bins
    // spreads wider.
    std::size_t spurBin = 0;
    for (std::size_t k = 0; k <= half; ++k) {
        if (owner[k] == ownedByNoise && (spurBin == 0 || spectrum[k] > spectrum[spurBin])) {
            spurBin = k;
        }
    }
    if (owner[spurBin] == ownedByNoise) {
        double lobe = 0;
        std::size_t lobeBins = 0;
        for (std::size_t k = spurBin > width ? spurBin - width : 0;
             k <= std::min(spurBin + width, half); ++k) {
            if (owner[k] == ownedByNoise) {
                lobe += spectrum[k];
                ++lobeBins;
            }
        }
        spur = std::max(
            {spur, spectrum[spurBin] * enbw, lobe - perBin * static_cast<double>(lobeBins)});
    }
    f.snrDb = ratioDb(fundamental, noise);
    f.thdDb = ratioDb(harmonics, fundamental);
    f.thdnDb = ratioDb(noise + harmonics, fundamental);
    if (f.thdnDb) {
        f.sinadDb = -*f.thdnDb;
        // SINAD referred to a full-scale sine; an ideal n-bit converter reaches 6.02 n + 1.76 dB.
        f.enobBits =
            (*f.sinadDb - *f.fundamentalDbfs - 10.0 * std::log10(1.5)) / (20.0 * std::log10(2.0));
    }
    f.sfdrDb = ratioDb(fundamental, spur);
    return f;
}

std::vector<std::vector<CrosstalkCell>>
measureCrosstalk(std::vector<ChannelFigures>& channels,
                 const std::vector<std::vector<double>>& spectra, unsigned lobeHalfWidth) {
    const std::size_t count = channels.size();
    // A channel whose tone another channel carries far louder at the same frequency is that
    // channel's victim, not a source.
    std::vector<bool> source(count, false);
    for (std::size_t s = 0; s < count; ++s) {
        if (!channels[s].tone) {
            continue;
        }
        source[s] = true;
        for (std::size_t o = 0; o < count; ++o) {
            if (o != s && channels[o].tone &&
                distance(channels[o].fundamentalBin, channels[s].fundamentalBin) <= lobeHalfWidth &&
                *channels[o].fundamentalDbfs - *channels[s].fundamentalDbfs >=
                    crosstalkBelowSourceDb) {
                source[s] = false;
            }
        }
    }
    std::vector<std::vector<CrosstalkCell>> matrix(count, std::vector<CrosstalkCell>(count));
    for (std::size_t s = 0; s < count; ++s) {
        if (!source[s]) {
            continue;
        }
        const std::size_t centre = channels[s].fundamentalBin;
        for (std::size_t d = 0; d < count; ++d) {
            // A tone of the victim's own within two lobes would be counted as crosstalk.
            if (d == s || (source[d] && distance(channels[d].fundamentalBin, centre) <=
                                            2 * std::size_t{lobeHalfWidth})) {
                continue;
            }
            const std::vector<double>& spectrum = spectra[d];
            double lobe = 0;
            std::size_t bins = 0;
            for (std::size_t k = centre > lobeHalfWidth ? centre - lobeHalfWidth : 0;
                 k <= std::min(centre + lobeHalfWidth, spectrum.size() - 1); ++k) {
                lobe += spectrum[k];
                ++bins;
            }
            const double noise = channels[d].noisePerBin * static_cast<double>(bins);
            const double leaked = lobe - noise;
            CrosstalkCell& cell = matrix[s][d];
            // The same test as for a tone: anything weaker could be the noise's own peaks.
            if (leaked > toneOverLobeNoise * noise && leaked > 0) {
                cell = {CrosstalkCell::State::Measured,
                        10.0 * std::log10(leaked / channels[s].fundamentalPower)};
            } else if (noise > 0) {
                cell = {CrosstalkCell::State::BelowNoise,
                        10.0 *
                            std::log10(toneOverLobeNoise * noise / channels[s].fundamentalPower)};
            }
        }
    }
    for (std::size_t c = 0; c < count; ++c) {
        ChannelFigures& f = channels[c];
        if (f.tone && !source[c]) {
            // The tone is another channel's: its level is the crosstalk, and figures that
            // rate a converter's tone do not apply.
            f.idle = true;
            f.snrDb = f.thdDb = f.thdnDb = f.sinadDb = f.sfdrDb = f.enobBits = std::nullopt;
            f.harmonics.clear();
            if (f.noiseDbfs) {
                f.dynamicRangeDb = -*f.noiseDbfs;
            }
        }
    }
    return matrix;
}

Analysis analyseChannels(const std::vector<std::vector<double>>& channels,
                         const Settings& settings) {
    return analyseChannels(channels, settings, SpectrumAnalyser(settings.window, settings.fftSize));
}

Analysis analyseChannels(const std::vector<std::vector<double>>& channels, const Settings& settings,
                         const SpectrumAnalyser& analyser) {
    if (analyser.fftSize() != settings.fftSize || analyser.window().kind() != settings.window) {
        throw std::invalid_argument("analyseChannels: the analyser's FFT size or window is not "
                                    "the settings'");
    }
    Analysis a;
    a.settings = settings;
    a.binHz = settings.sampleRateHz / static_cast<double>(settings.fftSize);
    a.enbwBins = analyser.window().enbwBins();
    a.lobeHalfWidth = analyser.window().lobeHalfWidth();
    a.spectra.resize(channels.size());

    // Two channels per transform, one pair per worker: the FFTs share nothing but the read-only
    // plan. An odd channel out is transformed alone.
    a.channels.resize(channels.size());
    const std::size_t pairs = (channels.size() + 1) / 2;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        SpectrumAnalyser::Workspace workspace;
        for (std::size_t p = next++; p < pairs; p = next++) {
            const std::size_t first = 2 * p;
            const std::size_t last = std::min(first + 1, channels.size() - 1);
            auto spectra = analyser.powerSpectra(
                channels[first], last != first ? channels[last] : std::span<const double>{},
                workspace);
            a.spectra[first] = std::move(spectra.first);
            if (last != first) {
                a.spectra[last] = std::move(spectra.second);
            }
            for (std::size_t c = first; c <= last; ++c) {
                a.channels[c] = measureChannel(static_cast<unsigned>(c), channels[c], a.spectra[c],
                                               settings, analyser.window());
            }
        }
    };
    const std::size_t workers =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), pairs);
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < workers; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& t : threads) {
        t.join();
    }

    a.crosstalk = measureCrosstalk(a.channels, a.spectra, a.lobeHalfWidth);
    return a;
}

} // namespace analyse
