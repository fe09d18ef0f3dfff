#include "analyse/imd.h"

#include "analyse/figures.h"
#include "analyse/window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace analyse {

namespace {

// A second tone must stand toneOverLobeNoise above the noise its own bins hold, as the
// fundamental must, and within this many dB of the fundamental: anything weaker is a spur.
constexpr double secondToneWithinDb = 40.0;
// The two tests' shapes.
constexpr double smpteMinRatio = 8.0; // f2 / f1
// Components at multiples 8 to 200 of the fundamental (SMPTE's f2 may lie on one: 8 f1 is its
// lowest) are its harmonics unless stronger than each of its lower harmonics: a ramp's or a
// square's are weaker, a second tone that happens to lie there is not. Harmonics 2 to 7 are
// always the fundamental's.
constexpr unsigned firstHigherHarmonic = 8;
constexpr unsigned lastHigherHarmonic = 200;
constexpr double smpteMinDb = 6.0; // f1 above f2
constexpr double smpteMaxDb = 18.0;
constexpr double ccifWithinDb = 3.0;
constexpr double ccifMaxSpacing = 0.25; // (f2 - f1) / f1
// Every combination i f1 + j f2 up to this order is kept out of the noise.
constexpr int maskedOrder = 9;

// Bin owners: the noise, DC, the two tones, the five products the tests read, everything else.
enum Owner : std::uint8_t {
    noiseBin = 0,
    dcBin = 1,
    lowTone = 2,
    highTone = 3,
    firstProduct = 4,
    otherBin = 9,
};

// The products, as i f1 + j f2 (f1 the lower tone): the four SMPTE sidebands and CCIF's
// 2 f2 - f1 (its f2 - f1 is the first, its 2 f1 - f2 the third, folded to f2 - 2 f1).
struct Combination {
    int i, j;
    unsigned order;
};
constexpr std::array<Combination, 5> combinations = {{
    {-1, 1, 2}, // f2 - f1
    {1, 1, 2},  // f2 + f1
    {-2, 1, 3}, // f2 - 2 f1
    {2, 1, 3},  // f2 + 2 f1
    {-1, 2, 3}, // 2 f2 - f1
}};

// A frequency in bins, folded into 0 .. n/2 as the sampled spectrum shows it.
double fold(double bins, std::size_t n) {
    const double size = static_cast<double>(n);
    double at = std::fmod(std::fabs(bins), size);
    if (at > size / 2) {
        at = size - at;
    }
    return at;
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

double db20(double ratio) {
    return 20.0 * std::log10(ratio);
}

// The bins centre +- width, within the spectrum.
std::pair<std::size_t, std::size_t> lobe(std::size_t centre, unsigned width, std::size_t last) {
    return {centre > width ? centre - width : 0, std::min(centre + width, last)};
}

double lobeSum(std::span<const double> s, std::size_t centre, unsigned width) {
    const auto [first, last] = lobe(centre, width, s.size() - 1);
    double sum = 0;
    for (std::size_t k = first; k <= last; ++k) {
        sum += s[k];
    }
    return sum;
}

// An order's products together: their amplitudes summed over the reference amplitude.
ImdFigure combine(const std::vector<ImdProduct>& products, unsigned order, double reference) {
    double measured = 0;
    double bounds = 0;
    for (const ImdProduct& p : products) {
        if (p.order != order) {
            continue;
        }
        if (p.dbfs) {
            measured += std::sqrt(2 * p.power);
        } else if (p.boundDb) {
            bounds += reference * std::pow(10.0, *p.boundDb / 20);
        }
    }
    ImdFigure f;
    if (measured > 0) {
        f.db = db20(measured / reference);
    } else if (bounds > 0) {
        f.db = db20(bounds / reference);
        f.isBound = true;
    }
    return f;
}

// The orders' root-sum-square: the measured ones, or their bounds when none is measured.
ImdFigure total(const std::vector<ImdFigure>& orders) {
    double measured = 0;
    double bounds = 0;
    for (const ImdFigure& o : orders) {
        if (o.db) {
            (o.isBound ? bounds : measured) += std::pow(10.0, *o.db / 10);
        }
    }
    ImdFigure f;
    if (measured > 0) {
        f.db = 10 * std::log10(measured);
    } else if (bounds > 0) {
        f.db = 10 * std::log10(bounds);
        f.isBound = true;
    }
    return f;
}

} // namespace

const char* imdKindName(ImdKind kind) {
    switch (kind) {
    case ImdKind::Smpte:
        return "smpte";
    case ImdKind::Ccif:
        return "ccif";
    case ImdKind::None:
        break;
    }
    return "";
}

void measureIntermodulation(ChannelFigures& f, std::span<const double> spectrum,
                            const Settings& settings, const Window& window) {
    if (!f.tone || !f.fundamentalHz || f.fundamentalBin == 0) {
        return;
    }
    const std::size_t n = settings.fftSize;
    const std::size_t half = n / 2;
    const unsigned width = window.lobeHalfWidth();
    const double binHz = settings.sampleRateHz / static_cast<double>(n);
    const double c1 = *f.fundamentalHz / binHz;
    const std::size_t p1 = f.fundamentalBin;

    // ---- The second tone: the highest bin clear of DC's lobe, of the fundamental's lobe by a
    // lobe (their lobes must not meet), and of harmonics 2 to 7 ----
    std::vector<bool> blocked(half + 1, false);
    const auto block = [&](std::size_t centre, unsigned w) {
        const auto [first, last] = lobe(centre, w, half);
        std::fill(blocked.begin() + static_cast<std::ptrdiff_t>(first),
                  blocked.begin() + static_cast<std::ptrdiff_t>(last) + 1, true);
    };
    block(0, width);
    block(p1, 2 * width);
    for (const HarmonicFigure& h : f.harmonics) {
        if (h.order < firstHigherHarmonic) {
            block(h.bin, width);
        }
    }
    std::size_t p2 = 0;
    for (std::size_t k = 1; k <= half; ++k) {
        if (!blocked[k] && (p2 == 0 || spectrum[k] > spectrum[p2])) {
            p2 = k;
        }
    }
    if (p2 == 0 || !(spectrum[p2] > 0)) {
        return;
    }
    double c2 = 0;
    {
        const auto [first, last] = lobe(p2, width, half);
        double sum = 0;
        double moment = 0;
        for (std::size_t k = first; k <= last; ++k) {
            sum += spectrum[k];
            moment += static_cast<double>(k) * spectrum[k];
        }
        c2 = moment / sum;
    }
    // On a higher harmonic of the fundamental, and no stronger than its lower ones: a harmonic.
    for (unsigned k = firstHigherHarmonic; k <= lastHigherHarmonic; ++k) {
        if (std::fabs(fold(k * c1, n) - c2) <= width) {
            const double candidate = lobeSum(spectrum, p2, width);
            for (const HarmonicFigure& h : f.harmonics) {
                if (h.order < k && lobeSum(spectrum, h.bin, width) >= candidate) {
                    return;
                }
            }
            break;
        }
    }

    // ---- Who owns each bin: DC, the tones, the products, every other combination ----
    const bool secondIsHigher = c2 > c1;
    const double lo = secondIsHigher ? c1 : c2;
    const double hi = secondIsHigher ? c2 : c1;
    std::vector<std::uint8_t> owner(half + 1, noiseBin);
    owner[0] = dcBin;
    // Claims the free bins of a lobe; says whether the whole lobe was free.
    const auto claim = [&](std::size_t centre, std::uint8_t who) {
        const auto [first, last] = lobe(centre, width, half);
        bool free = true;
        for (std::size_t k = first; k <= last; ++k) {
            if (owner[k] == noiseBin) {
                owner[k] = who;
            } else {
                free = false;
            }
        }
        return free;
    };
    claim(secondIsHigher ? p1 : p2, lowTone);
    claim(secondIsHigher ? p2 : p1, highTone);
    std::array<bool, combinations.size()> clear{};
    std::array<double, combinations.size()> at{};
    for (std::size_t m = 0; m < combinations.size(); ++m) {
        at[m] = fold(combinations[m].i * lo + combinations[m].j * hi, n);
        clear[m] = claim(static_cast<std::size_t>(std::lround(at[m])),
                         static_cast<std::uint8_t>(firstProduct + m));
    }
    for (int i = -maskedOrder; i <= maskedOrder; ++i) {
        for (int j = 0; j <= maskedOrder - std::abs(i); ++j) {
            if (j > 0 || i > 0) {
                claim(static_cast<std::size_t>(std::lround(fold(i * lo + j * hi, n))), otherBin);
            }
        }
    }
    std::array<double, otherBin + 1> power{};
    std::array<std::size_t, otherBin + 1> bins{};
    for (std::size_t k = 0; k <= half; ++k) {
        power[owner[k]] += spectrum[k];
        ++bins[owner[k]];
    }
    const double perBin =
        bins[noiseBin] ? power[noiseBin] / static_cast<double>(bins[noiseBin]) : 0.0;
    const auto component = [&](unsigned who) {
        return power[who] - perBin * static_cast<double>(bins[who]);
    };
    const auto noiseIn = [&](unsigned who) { return perBin * static_cast<double>(bins[who]); };

    const double pLo = component(lowTone);
    const double pHi = component(highTone);
    const double first = secondIsHigher ? pLo : pHi;
    const double second = secondIsHigher ? pHi : pLo;
    if (!(first > 0) ||
        !(second > toneOverLobeNoise * noiseIn(secondIsHigher ? highTone : lowTone)) ||
        !(second >= first * std::pow(10.0, -secondToneWithinDb / 10))) {
        return;
    }

    Intermodulation imd;
    imd.f1Hz = lo * binHz;
    imd.f2Hz = hi * binHz;
    imd.f1Dbfs = *powerToDbfs(pLo);
    imd.f2Dbfs = *powerToDbfs(pHi);
    imd.f1Bin = secondIsHigher ? p1 : p2;
    imd.f2Bin = secondIsHigher ? p2 : p1;
    const double levelDifference = imd.f1Dbfs - imd.f2Dbfs;
    if (std::fabs(levelDifference) <= ccifWithinDb && hi - lo <= ccifMaxSpacing * lo) {
        imd.kind = ImdKind::Ccif;
    } else if (hi >= smpteMinRatio * lo && levelDifference >= smpteMinDb &&
               levelDifference <= smpteMaxDb) {
        imd.kind = ImdKind::Smpte;
    }

    const std::string tones = "f1 " + format("%.6g", imd.f1Hz) + " Hz at " +
                              format("%.1f", imd.f1Dbfs) + " dBFS and f2 " +
                              format("%.6g", imd.f2Hz) + " Hz at " + format("%.1f", imd.f2Dbfs) +
                              " dBFS";
    if (imd.kind == ImdKind::None) {
        f.notes.push_back(
            "two tones, " + tones +
            ", fit neither intermodulation test (SMPTE/DIN: f2 at least 8 f1 and 6 to 18 dB "
            "below it; CCIF: within 3 dB, f2 - f1 at most f1 / 4): no intermodulation figures, "
            "and the single-tone figures read f2 as noise or a spur");
        f.imd = imd;
        return;
    }

    // ---- The products, relative to the test's reference amplitude ----
    const double aLo = std::sqrt(2 * pLo);
    const double aHi = std::sqrt(2 * pHi);
    const double reference = imd.kind == ImdKind::Smpte ? aHi : aLo + aHi;
    const auto product = [&](std::size_t m, const char* label) {
        ImdProduct p;
        p.order = combinations[m].order;
        p.label = label;
        p.hz = at[m] * binHz;
        p.bin = static_cast<std::size_t>(std::lround(at[m]));
        if (clear[m]) {
            const auto who = static_cast<unsigned>(firstProduct + m);
            const double power = component(who);
            const double bound = toneOverLobeNoise * noiseIn(who);
            if (power > bound && power > 0) {
                p.power = power;
                p.dbfs = powerToDbfs(power);
                p.db = db20(std::sqrt(2 * power) / reference);
            } else if (bound > 0) {
                p.belowNoise = true;
                p.boundDb = db20(std::sqrt(2 * bound) / reference);
            }
        }
        imd.products.push_back(p);
    };
    if (imd.kind == ImdKind::Smpte) {
        product(0, "f2-f1");
        product(1, "f2+f1");
        product(2, "f2-2f1");
        product(3, "f2+2f1");
        imd.md2 = combine(imd.products, 2, reference);
        imd.md3 = combine(imd.products, 3, reference);
        imd.mdTotal = total({imd.md2, imd.md3});
    } else {
        product(0, "f2-f1");
        product(2, "2f1-f2");
        product(4, "2f2-f1");
        imd.dfd2 = combine(imd.products, 2, reference);
        imd.dfd3 = combine(imd.products, 3, reference);
    }

    // ---- What a single tone's figures would misread ----
    f.snrDb = f.thdDb = f.thdnDb = f.sinadDb = f.sfdrDb = f.enobBits = std::nullopt;
    f.thdIsBound = false;
    f.harmonics.clear();
    f.notSine = false;
    std::erase_if(f.notes, [](const std::string& note) {
        return note.starts_with("it is not a sine"); // the second tone read as a spur
    });
    // The noise figures (--band's share, the A-weighting) take the same noise bins: the single
    // tone's reading counted f2 and the products as noise.
    double noise = perBin * static_cast<double>(half);
    const BandNoise inBand = bandNoise(spectrum, owner, binHz,
                                       settings.band.value_or(Band{0, settings.sampleRateHz / 2}));
    if (settings.band) {
        noise = inBand.power;
    }
    if (f.noise) {
        f.noise->power = noise;
        f.noise->weightedPower = inBand.weighted;
    }
    f.noisePerBin = perBin;
    f.noiseDbfs = powerToDbfs(noise);
    f.noiseFloorDbfsPerBin = powerToDbfs(perBin);
    f.noiseRmsCodes =
        noise > 0 ? std::optional<double>(std::sqrt(noise) * codesPerFullScale) : std::nullopt;
    f.notes.push_back(std::string("two tones: measured as intermodulation (") +
                      (imd.kind == ImdKind::Smpte ? "SMPTE/DIN" : "CCIF") + "), " + tones +
                      "; THD, THD+N, SINAD, ENOB, SNR and SFDR do not apply to it, and its noise "
                      "leaves out both tones and their products");
    f.imd = std::move(imd);
}

} // namespace analyse
