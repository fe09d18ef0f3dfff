#include "analyse/figures.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <utility>

namespace analyse {

namespace {

// Which component a spectrum bin belongs to.
enum Owner : std::uint8_t {
    ownedByNoise = 0,
    ownedByFundamental = 1, // harmonics own bins 2..9 by their order
    ownedByDc = maxHarmonic + 1,
};

// A channel whose tone is this far below another's at the same frequency may only carry
// crosstalk.
constexpr double crosstalkBelowSourceDb = 20.0;
// The rounding of double-precision arithmetic leaves components some 300 dB below the signal:
// a tone must stand above -250 dBFS and 200 dB below the channel's mean square at most.
constexpr double minTonePower = 0.5e-25;
constexpr double minToneBelowMeanSquare = 1e-20;
// Harmonics or a spur within this many dB of the fundamental: not a sine.
constexpr double notSineWithinDb = 20.0;
// A window's leakage that adds a quarter of the noise (1 dB) to it is worth a note.
constexpr double leakageNoticedAbove = 0.25;

// The share of a tone at `centre` bins (a fraction: between bins) that the window puts outside
// bins peakBin - width .. peakBin + width. A cosine-sum window's transform has a closed form
// (a sum of shifted Dirichlet kernels), so the lobe's bins take a few terms each instead of a
// transform: of a tone's power, bin k holds |W(k - centre)|^2 / (N sum w^2) (the image at
// -centre aside), and the whole spectrum holds all of it.
double leakageOutsideLobe(const Window& window, double centre, std::size_t peakBin,
                          unsigned width) {
    const std::vector<double>& w = window.values();
    const double n = static_cast<double>(w.size());
    const std::span<const double> a = windowCoefficients(window.kind());
    double inside = 0;
    for (std::size_t k = peakBin > width ? peakBin - width : 0; k <= peakBin + width; ++k) {
        const double f = static_cast<double>(k) - centre;
        const double s = std::sin(std::numbers::pi * f);
        if (std::fabs(s) < 1e-12) {
            return 0; // on a bin: the lobe holds the whole tone
        }
        // W(f) = sin(pi f) sum_m (-1)^m a_m / 2 [e^(-i pi m/N) / sin(pi (f - m) / N)
        //        + e^(i pi m/N) / sin(pi (f + m) / N)], up to a phase common to every term.
        std::complex<double> sum = 0;
        for (std::size_t m = 0; m < a.size(); ++m) {
            const double md = static_cast<double>(m);
            const double half = (m % 2 == 0 ? 1.0 : -1.0) * (m == 0 ? a[0] : a[m] / 2.0);
            const std::complex<double> down = std::polar(1.0, -std::numbers::pi * md / n);
            const std::complex<double> up = std::conj(down);
            sum += half * (down / std::sin(std::numbers::pi * (f - md) / n) +
                           (m == 0 ? 0.0 : 1.0) * up / std::sin(std::numbers::pi * (f + md) / n));
        }
        inside += std::norm(s * sum);
    }
    return std::max(0.0, 1.0 - inside / (n * window.sumOfSquares()));
}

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

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Power and bin count of each component of a spectrum, by owner.
struct Tally {
    std::array<double, ownedByDc + 1> power{};
    std::array<std::size_t, ownedByDc + 1> bins{};

    Tally(const std::vector<std::uint8_t>& owner, std::span<const double> spectrum) {
        // Nearly every bin is noise: its sum goes to four interleaved partial sums, so that
        // the additions do not wait on each other, and its bins are counted at the end.
        std::array<double, 4> noise{};
        for (std::size_t k = 0; k < owner.size(); ++k) {
            const std::uint8_t who = owner[k];
            if (who == ownedByNoise) {
                noise[k % noise.size()] += spectrum[k];
            } else {
                power[who] += spectrum[k];
                ++bins[who];
            }
        }
        power[ownedByNoise] = (noise[0] + noise[1]) + (noise[2] + noise[3]);
        std::size_t others = 0;
        for (const std::size_t b : bins) {
            others += b;
        }
        bins[ownedByNoise] = owner.size() - others;
    }
    // The mean noise power of one bin.
    double perBin() const {
        return bins[ownedByNoise] ? power[ownedByNoise] / static_cast<double>(bins[ownedByNoise])
                                  : 0.0;
    }
    // A component's power without the noise its bins hold.
    double component(unsigned who) const {
        return power[who] - perBin() * static_cast<double>(bins[who]);
    }
    double noiseIn(unsigned who) const { return perBin() * static_cast<double>(bins[who]); }
};

// Whether a channel's second tone or one of its measured intermodulation products is `near`:
// its own, not crosstalk.
template <typename Near> bool imdNear(const std::optional<Intermodulation>& imd, Near near) {
    return imd && (near(imd->f1Bin) || near(imd->f2Bin) ||
                   std::any_of(imd->products.begin(), imd->products.end(),
                               [&](const ImdProduct& p) { return p.dbfs && near(p.bin); }));
}

} // namespace

SampleSums::SampleSums(unsigned sampleBits)
    : top_(sampleBits > 0 ? 1.0 - std::ldexp(1.0, 1 - static_cast<int>(sampleBits)) : 1.0),
      high_(-HUGE_VAL), low_(HUGE_VAL) {}

double SampleSums::squares() const {
    return (squares_[0] + squares_[1]) + (squares_[2] + squares_[3]);
}

void SampleSums::add(std::span<const double> samples) {
    if (samples.empty()) {
        return;
    }
    // Four interleaved sums, so that the additions do not wait on each other (and the sums of
    // 2^20 samples lose less to rounding): the i-th sample since the first goes to lane i % 4,
    // whatever the pieces. Whole groups of four in a loop the compiler turns into vector
    // instructions.
    std::array<double, lanes> sums = squares_;
    std::array<double, lanes> highs;
    std::array<double, lanes> lows;
    highs.fill(-HUGE_VAL);
    lows.fill(HUGE_VAL);
    const auto put = [&](std::size_t lane, double x) {
        sums[lane] += x * x;
        highs[lane] = std::max(highs[lane], x);
        lows[lane] = std::min(lows[lane], x);
    };
    const std::size_t first = added_ % lanes;
    std::size_t i = 0;
    for (; i < samples.size() && (first + i) % lanes != 0; ++i) {
        put(first + i, samples[i]);
    }
    const std::size_t whole = i + (samples.size() - i) / lanes * lanes;
    for (; i < whole; i += lanes) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            put(lane, samples[i + lane]);
        }
    }
    for (std::size_t lane = 0; i < samples.size(); ++i, ++lane) {
        put(lane, samples[i]);
    }
    const double high = std::max({highs[0], highs[1], highs[2], highs[3]});
    const double low = std::min({lows[0], lows[1], lows[2], lows[3]});
    const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    if (std::isfinite(sum) && usableSample(high) && usableSample(low)) {
        squares_ = sums;
        count_ += static_cast<double>(samples.size());
        high_ = std::max(high_, high);
        low_ = std::min(low_, low);
    } else {
        // NaNs pass max and min unseen but not the sum of squares. Damaged samples are rare:
        // only then are the usable ones summed again, one by one, into the same lanes.
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const double x = samples[k];
            if (!usableSample(x)) {
                ++unusable_;
                continue;
            }
            count_ += 1;
            squares_[(first + k) % lanes] += x * x;
            high_ = std::max(high_, x);
            low_ = std::min(low_, x);
        }
    }
    // The ends of the file format's range. Clipping is rare: the samples are counted only when
    // the extremes reach either end.
    if (high >= top_ || low <= -1.0) {
        clipped_ +=
            static_cast<std::uint64_t>(std::count_if(samples.begin(), samples.end(), [&](double x) {
                return usableSample(x) && (x >= top_ || x <= -1.0);
            }));
    }
    added_ += samples.size();
}

std::optional<double> powerToDbfs(double power) {
    return ratioDb(power, 0.5);
}

ChannelFigures measureChannel(unsigned channel, std::span<const double> samples,
                              const ChannelSpectrum& spectrum, const Settings& settings,
                              const Window& window) {
    SampleSums sums(settings.sampleBits);
    sums.add(samples);
    return measureChannel(channel, sums, spectrum, settings, window);
}

ChannelFigures measureChannel(unsigned channel, const SampleSums& t,
                              const ChannelSpectrum& measured, const Settings& settings,
                              const Window& window) {
    ChannelFigures f;
    f.channel = channel;
    const std::span<const double> spectrum = measured.power;

    // ---- Time domain ----
    f.unusableSamples = t.unusable();
    if (t.unusable() > 0) {
        // adcboard-analyse takes its records around such samples; a caller that passes them
        // in gets figures that hold the jump they make.
        f.notes.push_back(std::to_string(t.unusable()) +
                          (t.unusable() == 1 ? " sample is" : " samples are") +
                          " not a number, infinite or beyond a million times full scale: left "
                          "out of the time-domain figures, but read as the offset by the "
                          "spectrum, whose figures hold the jump");
    }
    f.clippedSamples = t.clipped();
    const double meanSquare = t.count() > 0 ? t.squares() / t.count() : 0.0;
    const double peak = t.count() > 0 ? std::max(t.high(), -t.low()) : 0.0;
    f.dcDbfs = powerToDbfs(measured.dc * measured.dc);
    f.dcCodes = measured.dc * codesPerFullScale;
    f.rmsDbfs = powerToDbfs(meanSquare);
    f.peakDbfs = ratioDb(peak * peak, 1.0);

    // ---- Spectrum ----
    const std::size_t n = settings.fftSize;
    const std::size_t half = n / 2;
    const unsigned width = window.lobeHalfWidth();
    const double enbw = window.enbwBins();
    const double binHz = settings.sampleRateHz / static_cast<double>(n);
    // The offset is fitted and taken out of each record: it owns DC's bin alone, and a tone's
    // lobe may reach down to bin 1.
    std::vector<std::uint8_t> owner(half + 1, ownedByNoise);
    owner[0] = ownedByDc;

    std::size_t peakBin = 0;
    for (std::size_t k = 1; k <= half; ++k) {
        if (peakBin == 0 || spectrum[k] > spectrum[peakBin]) {
            peakBin = k;
        }
    }
    double centre = 0; // the fundamental's frequency in bins: its main lobe's centroid
    if (peakBin != 0 && spectrum[peakBin] > 0) {
        claim(owner, peakBin, width, ownedByFundamental);
        double lobe = 0;
        double moment = 0;
        for (std::size_t k = peakBin > width ? peakBin - width : 0;
             k <= std::min(peakBin + width, half); ++k) {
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
            f.harmonics.push_back({h, at * binHz, std::nullopt, false, std::nullopt, bin});
            if (owner[bin] == ownedByNoise) {
                claim(owner, bin, width, static_cast<std::uint8_t>(h));
            }
        }
    }

    Tally tally(owner, spectrum);
    const double fundamental = tally.component(ownedByFundamental);
    f.tone = peakBin != 0 && fundamental > toneOverLobeNoise * tally.noiseIn(ownedByFundamental) &&
             fundamental > minTonePower && fundamental > minToneBelowMeanSquare * meanSquare;
    // A tone whose main lobe reaches DC's bin lost part of itself with the offset: it is kept
    // out of the noise, but not measured.
    const bool nearDc = f.tone && centre < width + 0.5;
    // One whose main lobe meets its own image above half the sample rate is off by up to dB
    // in level and hertz in frequency: not measured either.
    const bool nearHalf = f.tone && !nearDc && centre > static_cast<double>(half) - width;
    if (nearHalf) {
        f.tone = false;
        f.idle = false;
        f.harmonics.clear();
        f.notes.push_back(
            "its strongest component, at " + format("%.9g", centre * binHz) +
            " Hz, lies within the window's main lobe of half the sample rate (" +
            std::to_string(width) + " bins of " + format("%.4g", binHz) +
            " Hz), where it meets its own image: its level and frequency cannot be measured "
            "and it is not; a longer FFT size narrows the bins");
    } else if (nearDc) {
        f.tone = false;
        f.idle = false;
        f.harmonics.clear();
        f.notes.push_back(
            "its strongest component, at " + format("%.4g", centre * binHz) +
            " Hz, lies within the window's main lobe around DC (" + std::to_string(width) +
            " bins of " + format("%.4g", binHz) +
            " Hz): it cannot be told apart from the offset and is not measured; a longer "
            "FFT size narrows the bins");
    } else if (!f.tone) {
        // No tone: everything but DC is noise.
        f.harmonics.clear();
        std::replace_if(
            owner.begin(), owner.end(), [](std::uint8_t o) { return o != ownedByDc; },
            ownedByNoise);
        tally = Tally(owner, spectrum);
    }
    // The noise bins stand for the whole band, including the bins the components cover.
    const double perBin = tally.perBin();
    double noise = perBin * static_cast<double>(half);
    // A band (--band) takes the noise of its own bins alone; the A-weighted noise and the
    // samples' peak-to-peak go to the noise figures (analyse/noise.h).
    const Band band = settings.band.value_or(Band{0, settings.sampleRateHz / 2});
    const BandNoise inBand = bandNoise(spectrum, owner, binHz, band);
    if (settings.band) {
        noise = inBand.power;
        if (inBand.noiseBins == 0) {
            f.notes.push_back("the band " + format("%.6g", band.loHz) + " to " +
                              format("%.6g", band.hiHz) + " Hz holds no noise bin (bins of " +
                              format("%.4g", binHz) + " Hz): widen it, or use a longer FFT size");
        }
    }
    f.noise = NoiseFigures{};
    f.noise->band = band;
    f.noise->power = noise;
    f.noise->weightedPower = inBand.weighted;
    if (!f.tone && f.idle) {
        f.noise->samplesPeakToPeak = t.count() > 0 ? t.high() - t.low() : 0.0;
        f.noise->samplesCounted = static_cast<std::uint64_t>(t.count());
    }
    f.noisePerBin = perBin;
    f.noiseDbfs = powerToDbfs(noise);
    f.noiseFloorDbfsPerBin = powerToDbfs(perBin);
    if (noise > 0) {
        f.noiseRmsCodes = std::sqrt(noise) * codesPerFullScale;
    }
    if (!f.tone) {
        if (f.idle && f.noiseDbfs) {
            f.dynamicRangeDb = -*f.noiseDbfs;
        }
        return f;
    }
    f.idle = false;

    f.fundamentalBin = peakBin;
    f.fundamentalPower = fundamental;
    f.fundamentalHz = centre * binHz;
    f.fundamentalDbfs = powerToDbfs(fundamental);
    double harmonics = 0;
    double harmonicsInBand = 0; // THD+N's, in the band (--band)
    double bounds = 0;
    double spur = 0;
    for (HarmonicFigure& h : f.harmonics) {
        const auto bin = static_cast<std::size_t>(std::lround(h.hz / binHz));
        if (owner[bin] != h.order) {
            continue; // on DC, the fundamental or a lower harmonic
        }
        // Counted only where it stands clearly above the noise its bins hold, as a tone must:
        // anything weaker could be the noise's own peaks.
        const double p = tally.component(h.order);
        const double bound = toneOverLobeNoise * tally.noiseIn(h.order);
        if (p > bound) {
            h.dbc = ratioDb(p, fundamental);
            harmonics += p;
            if (h.hz >= band.loHz && h.hz <= band.hiHz) {
                harmonicsInBand += p;
            }
            spur = std::max(spur, p);
        } else {
            h.belowNoise = true;
            h.boundDbc = ratioDb(bound, fundamental);
            bounds += bound;
        }
    }
    // The largest other spur: the highest noise bin, read as a tone in it would read (its bin
    // times the window's noise bandwidth), or the power of its lobe when a tone between bins
    // spreads wider.
    std::size_t spurBin = 0;
    for (std::size_t k = 0; k <= half; ++k) {
        if (owner[k] == ownedByNoise && (spurBin == 0 || spectrum[k] > spectrum[spurBin])) {
            spurBin = k;
        }
    }
    double otherSpur = 0;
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
        otherSpur =
            std::max(spectrum[spurBin] * enbw, lobe - perBin * static_cast<double>(lobeBins));
    }
    spur = std::max(spur, otherSpur);
    f.snrDb = ratioDb(fundamental, noise);
    if (harmonics > 0) {
        f.thdDb = ratioDb(harmonics, fundamental);
    } else {
        // Nothing above the noise: the harmonics hold less than their bounds together.
        f.thdDb = ratioDb(bounds, fundamental);
        f.thdIsBound = f.thdDb.has_value();
    }
    f.thdnDb = ratioDb(noise + (settings.band ? harmonicsInBand : harmonics), fundamental);
    if (f.thdnDb) {
        f.sinadDb = -*f.thdnDb;
        // SINAD referred to a full-scale sine; an ideal n-bit converter reaches 6.02 n + 1.76 dB.
        f.enobBits =
            (*f.sinadDb - *f.fundamentalDbfs - 10.0 * std::log10(1.5)) / (20.0 * std::log10(2.0));
    }
    f.sfdrDb = ratioDb(fundamental, spur);
    // A window whose sidelobes carry a tone between bins into the noise bins: the noise then
    // holds the window's leakage, not only the converter's noise.
    const double leaked = fundamental * leakageOutsideLobe(window, centre, peakBin, width);
    if (window.kind() != WindowKind::BlackmanHarris7 &&
        leaked > leakageNoticedAbove * std::max(noise - leaked, 0.0)) {
        f.notes.push_back(
            "the " + std::string(windowName(window.kind())) + " window carries " +
            format("%.1f", 10.0 * std::log10(leaked / fundamental)) +
            " dBc of this tone, which lies between bins, into the noise bins: its SNR, THD+N, "
            "SINAD and ENOB measure that leakage, not the converter; --window bh7 keeps it "
            "below -180 dBc");
    }
    const double within = std::pow(10.0, -notSineWithinDb / 10.0);
    if (harmonics > within * fundamental || otherSpur > within * fundamental) {
        f.notSine = true;
        f.notes.push_back(
            "it is not a sine: " +
            std::string(harmonics > within * fundamental
                            ? "its harmonics stand at " + format("%.1f", *f.thdDb) + " dB"
                            : "another component stands at " +
                                  format("%.1f", *ratioDb(otherSpur, fundamental)) + " dB") +
            " of its fundamental, so its SNR, THD, SINAD and ENOB describe that waveform, not "
            "the converter, and its harmonics show as crosstalk where they meet other channels' "
            "tones");
    }
    return f;
}

std::vector<std::vector<CrosstalkCell>>
measureCrosstalk(std::vector<ChannelFigures>& channels,
                 const std::vector<std::vector<double>>& spectra, unsigned lobeHalfWidth,
                 const std::vector<bool>& driven) {
    const std::size_t count = channels.size();
    const auto isDriven = [&](std::size_t c) { return c < driven.size() && driven[c]; };
    // Where the driven channels are not named, a channel whose tone another channel carries
    // far louder at the same frequency may be that channel's victim: not a source.
    std::vector<bool> source(count, false);
    std::vector<std::size_t> louder(count, count);
    for (std::size_t s = 0; s < count; ++s) {
        if (!channels[s].tone) {
            continue;
        }
        source[s] = driven.empty() || isDriven(s);
        for (std::size_t o = 0; o < count && driven.empty(); ++o) {
            if (o != s && channels[o].tone &&
                distance(channels[o].fundamentalBin, channels[s].fundamentalBin) <= lobeHalfWidth &&
                *channels[o].fundamentalDbfs - *channels[s].fundamentalDbfs >=
                    crosstalkBelowSourceDb) {
                source[s] = false;
                // The loudest such channel is the likeliest source.
                if (louder[s] == count ||
                    *channels[o].fundamentalDbfs > *channels[louder[s]].fundamentalDbfs) {
                    louder[s] = o;
                }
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
            // A tone or a harmonic of the victim's own within two lobes would be counted as
            // crosstalk (a ramp's harmonics meet other channels' tones).
            const auto near = [&](std::size_t bin) {
                return distance(bin, centre) <= 2 * std::size_t{lobeHalfWidth};
            };
            if (d == s || (source[d] && near(channels[d].fundamentalBin)) ||
                std::any_of(channels[d].harmonics.begin(), channels[d].harmonics.end(),
                            [&](const HarmonicFigure& h) { return h.dbc && near(h.bin); }) ||
                ((driven.empty() || isDriven(d)) && imdNear(channels[d].imd, near))) {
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
        if (!f.tone || source[c]) {
            continue;
        }
        if (!driven.empty()) {
            // Not driven: its tone is another channel's, its level is the crosstalk, and
            // figures that rate a converter's tone do not apply.
            f.idle = true;
            f.snrDb = f.thdDb = f.thdnDb = f.sinadDb = f.sfdrDb = f.enobBits = std::nullopt;
            f.thdIsBound = false;
            f.harmonics.clear();
            if (f.noiseDbfs) {
                f.dynamicRangeDb = -*f.noiseDbfs;
            }
            // Two tones leaking in are other channels': no intermodulation of its own.
            if (f.imd) {
                f.imd.reset();
                std::erase_if(f.notes,
                              [](const std::string& n) { return n.starts_with("two tones"); });
            }
        } else if (louder[c] < count) {
            f.notes.push_back(
                "its tone lies " +
                format("%.1f", *channels[louder[c]].fundamentalDbfs - *f.fundamentalDbfs) +
                " dB below channel " + std::to_string(louder[c]) +
                "'s at the same frequency: it may be that channel's crosstalk (the matrix "
                "reads it so); where only some channels are driven, name them, and the others "
                "count as idle");
        }
    }
    return matrix;
}

std::optional<unsigned> defaultReference(const std::vector<ChannelFigures>& channels) {
    // The lowest channel with a fitted tone (the matching's), else the lowest with a tone of its
    // own: not one --driven leaves idle, whose tone is another's.
    for (const ChannelFigures& f : channels) {
        if (f.sineFit) {
            return f.channel;
        }
    }
    for (const ChannelFigures& f : channels) {
        if (f.tone && !f.idle) {
            return f.channel;
        }
    }
    return std::nullopt;
}

void measureChannelTones(ChannelFigures& f, std::span<const double> samples,
                         std::span<const double> spectrum, const Settings& settings,
                         const Window& window, bool sineFit) {
    measureIntermodulation(f, spectrum, settings, window);
    if (sineFit) {
        f.sineFit = measureSineFit(f, samples, settings.sampleRateHz);
    }
}

bool keepsSineFit(const ChannelFigures& f) {
    // A channel left idle by the crosstalk measurement carries another channel's tone; one
    // measured as a two-tone test has no single tone to fit.
    return !f.idle && !(f.imd && f.imd->kind != ImdKind::None);
}

void measureAcrossChannels(Analysis& a, const std::vector<std::vector<double>>& channels) {
    const Settings& settings = a.settings;
    a.crosstalk = measureCrosstalk(a.channels, a.spectra, a.lobeHalfWidth, settings.driven);
    for (ChannelFigures& f : a.channels) {
        measureNoise(f, settings);
    }
    for (ChannelFigures& f : a.channels) {
        if (!keepsSineFit(f)) {
            f.sineFit.reset();
        }
    }
    a.matching = measureMatching(channels, a.channels, settings.reference, settings.sampleRateHz);
    if (settings.transfer) {
        // The same default reference as the matching's and --every's (seriesReference).
        const unsigned reference =
            settings.reference.value_or(defaultReference(a.channels).value_or(0u));
        a.transfer =
            measureTransfer(channels, settings.sampleRateHz, reference, *settings.transfer);
    }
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
    a.channels.resize(channels.size());

    // One real transform per channel, channel after channel on each worker: the workers share
    // nothing but the read-only plan and window.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        SpectrumAnalyser::Workspace workspace;
        for (std::size_t c = next++; c < channels.size(); c = next++) {
            ChannelSpectrum spectrum = analyser.powerSpectrum(channels[c], workspace);
            a.channels[c] = measureChannel(static_cast<unsigned>(c), channels[c], spectrum,
                                           settings, analyser.window());
            measureChannelTones(a.channels[c], channels[c], spectrum.power, settings,
                                analyser.window());
            a.spectra[c] = std::move(spectrum.power);
        }
    };
    const std::size_t workers =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), channels.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < workers; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& t : threads) {
        t.join();
    }

    measureAcrossChannels(a, channels);
    return a;
}

} // namespace analyse
