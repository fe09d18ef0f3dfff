// Intermodulation against its true values: two tones on each input of the simulated bench pass
// its static nonlinearity y = x + a_2 x^2 + a_3 x^3 (the poly= words), whose products follow
// from expanding the powers of a sum of two sines. And what must not be read as two tones: one
// tone with harmonics, a ramp, a square wave.
#include "analyse/figures.h"
#include "platform/sim/signal.h"
#include "simSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace analyse {
namespace {

constexpr double sampleRate = 195312.5; // 25 MHz / 128
constexpr std::size_t fftSize = std::size_t{1} << 20;
constexpr double binHz = sampleRate / fftSize;

Settings settings() {
    Settings s;
    s.sampleRateHz = sampleRate;
    s.fftSize = fftSize;
    return s;
}

// The inputs the words set, as the ADC converts them (24-bit codes), `count` of them.
std::vector<std::vector<double>> generate(const std::vector<std::string>& words, unsigned count) {
    return simSamples(words, fftSize, sampleRate, count);
}

// A frequency as a word takes it, to the picohertz (on a bin stays on it).
std::string exact(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", hz);
    return text;
}

double amplitude(double dbfs) {
    return std::pow(10.0, dbfs / 20);
}

double dbfs(double amplitude) {
    return 20 * std::log10(amplitude);
}

// Two sines of amplitudes A1 and A2 through y = x + a2 x^2 + a3 x^3: the amplitude of each
// line, by frequency. x^2 = ... + 2 A1 A2 sin sin gives a2 A1 A2 at f2 -+ f1; x^3 gives
// 3/4 a3 A1^2 A2 at 2 f1 -+ f2, 3/4 a3 A1 A2^2 at 2 f2 -+ f1, and adds to the tones themselves
// 3/4 a3 A^3 + 3/2 a3 A A'^2 (A' the other tone), in phase with them.
std::map<std::string, double> truth(double a1, double a2, double k2, double k3) {
    return {
        {"f1", a1 + k3 * (0.75 * a1 * a1 * a1 + 1.5 * a1 * a2 * a2)},
        {"f2", a2 + k3 * (0.75 * a2 * a2 * a2 + 1.5 * a2 * a1 * a1)},
        {"f2-f1", k2 * a1 * a2},
        {"f2+f1", k2 * a1 * a2},
        {"f2-2f1", 0.75 * k3 * a1 * a1 * a2},
        {"f2+2f1", 0.75 * k3 * a1 * a1 * a2},
        {"2f1-f2", 0.75 * k3 * a1 * a1 * a2},
        {"2f2-f1", 0.75 * k3 * a1 * a2 * a2},
    };
}

struct Pair {
    double f1, l1, f2, l2;
    ImdKind kind;
};

// Each pair on its own input; every input through the same nonlinearity.
const std::vector<Pair> pairs = {
    {60, -3, 7000, -15, ImdKind::Smpte},         // SMPTE RP120, between bins
    {250, -4, 8000, -16, ImdKind::Smpte},        // DIN 45403: f2 is f1's 32nd harmonic
    {5000.37, -9, 90000.5, -16, ImdKind::Smpte}, // 7 dB apart; f2 + 2 f1 folds to 95312 Hz
    {322 * binHz, -20, 37581 * binHz, -32, ImdKind::Smpte}, // quiet, on bins
    {19000, -7, 20000, -7, ImdKind::Ccif},
    {75162 * binHz, -10, 80530 * binHz, -9, ImdKind::Ccif}, // 1 dB apart, on bins
    {11111.1, -8, 12345.6, -8, ImdKind::Ccif},              // between bins
    {90000.37, -12, 95000.61, -12, ImdKind::Ccif},          // 2 f2 - f1 folds back to 95312 Hz
};

struct Nonlinearity {
    const char* name;
    unsigned seed;
    std::optional<double> k2dbc, k3dbc;
};

class TwoTones : public testing::TestWithParam<Nonlinearity> {};

TEST_P(TwoTones, EveryProductWithinAThirdOfADecibelOfTheExpansion) {
    const Nonlinearity& nl = GetParam();
    std::vector<std::string> words = {"noise=-150", "seed=" + std::to_string(nl.seed)};
    for (std::size_t c = 0; c < pairs.size(); ++c) {
        const Pair& p = pairs[c];
        for (const auto& [hz, level] : {std::pair{p.f1, p.l1}, std::pair{p.f2, p.l2}}) {
            words.push_back("tone=" + std::to_string(c) + ":" + exact(hz) + ":" +
                            std::to_string(level));
        }
    }
    // a_K = 2^(K-1) 10^(DBC/20).
    double k2 = 0;
    double k3 = 0;
    if (nl.k2dbc) {
        words.push_back("poly=2:" + std::to_string(*nl.k2dbc));
        k2 = 2 * amplitude(*nl.k2dbc);
    }
    if (nl.k3dbc) {
        words.push_back("poly=3:" + std::to_string(*nl.k3dbc));
        k3 = 4 * amplitude(*nl.k3dbc);
    }
    const Analysis a =
        analyseChannels(generate(words, static_cast<unsigned>(pairs.size())), settings());
    double worst = 0;
    for (std::size_t c = 0; c < pairs.size(); ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const Pair& p = pairs[c];
        const ChannelFigures& f = a.channels[c];
        ASSERT_TRUE(f.imd);
        const Intermodulation& m = *f.imd;
        ASSERT_EQ(m.kind, p.kind);
        const auto t = truth(amplitude(p.l1), amplitude(p.l2), k2, k3);
        EXPECT_NEAR(m.f1Hz, p.f1, 1e-4);
        EXPECT_NEAR(m.f2Hz, p.f2, 1e-4);
        EXPECT_NEAR(m.f1Dbfs, dbfs(t.at("f1")), 0.05);
        EXPECT_NEAR(m.f2Dbfs, dbfs(t.at("f2")), 0.05);
        const bool smpte = m.kind == ImdKind::Smpte;
        const double reference = smpte ? t.at("f2") : t.at("f1") + t.at("f2");
        // An order's sidebands summed as amplitudes, each order relative to the reference.
        std::map<unsigned, double> orders;
        std::map<unsigned, bool> bounds;
        ASSERT_EQ(m.products.size(), smpte ? 4u : 3u);
        for (const ImdProduct& q : m.products) {
            SCOPED_TRACE(q.label);
            const double expected = t.at(q.label);
            if (expected == 0) {
                // Its order's term is absent: nothing above the noise, and the bound says so.
                EXPECT_TRUE(q.belowNoise);
                EXPECT_FALSE(q.dbfs);
                ASSERT_TRUE(q.boundDb);
                EXPECT_LT(*q.boundDb, -120);
                bounds[q.order] = true;
                continue;
            }
            ASSERT_TRUE(q.dbfs);
            EXPECT_NEAR(*q.dbfs, dbfs(expected), 0.3);
            EXPECT_NEAR(*q.db, dbfs(expected / reference), 0.3);
            worst = std::max(worst, std::fabs(*q.dbfs - dbfs(expected)));
            orders[q.order] += expected / reference;
        }
        // Each product where it lies, folded into the band as the spectrum shows it.
        const auto fold = [](double hz) {
            const double at = std::fmod(std::fabs(hz), sampleRate);
            return at > sampleRate / 2 ? sampleRate - at : at;
        };
        const std::map<std::string, double> where = {
            {"f2-f1", p.f2 - p.f1},      {"f2+f1", p.f2 + p.f1},      {"f2-2f1", p.f2 - 2 * p.f1},
            {"f2+2f1", p.f2 + 2 * p.f1}, {"2f1-f2", 2 * p.f1 - p.f2}, {"2f2-f1", 2 * p.f2 - p.f1},
        };
        for (const ImdProduct& q : m.products) {
            EXPECT_NEAR(q.hz, fold(where.at(q.label)), 1e-4) << q.label;
        }
        const auto check = [&](const ImdFigure& figure, unsigned order) {
            SCOPED_TRACE("order " + std::to_string(order));
            ASSERT_TRUE(figure.db);
            EXPECT_EQ(figure.isBound, bounds[order]);
            if (!bounds[order]) {
                EXPECT_NEAR(*figure.db, dbfs(orders[order]), 0.3);
            }
        };
        if (smpte) {
            check(m.md2, 2);
            check(m.md3, 3);
            ASSERT_TRUE(m.mdTotal.db);
            double sum = 0;
            for (const auto& [order, ratio] : orders) {
                sum += ratio * ratio;
            }
            EXPECT_NEAR(*m.mdTotal.db, 10 * std::log10(sum), 0.3);
            EXPECT_FALSE(m.mdTotal.isBound);
        } else {
            check(m.dfd2, 2);
            check(m.dfd3, 3);
        }
        // The single-tone figures would read f2 as a spur: they are gone, and the noise is the
        // bench's (-150 dBFS and the 24-bit quantisation's -146.3 dBFS) without the products.
        EXPECT_FALSE(f.thdDb || f.thdnDb || f.sinadDb || f.enobBits || f.snrDb || f.sfdrDb);
        EXPECT_TRUE(f.harmonics.empty());
        EXPECT_FALSE(f.notSine);
        ASSERT_TRUE(f.noiseDbfs);
        EXPECT_NEAR(*f.noiseDbfs, 10 * std::log10(std::pow(10.0, -15.0) + std::pow(2.0, -46) / 6),
                    0.2);
        ASSERT_EQ(f.notes.size(), 1u);
        EXPECT_EQ(f.notes[0].rfind(std::string("two tones: measured as intermodulation (") +
                                       (smpte ? "SMPTE/DIN)" : "CCIF)"),
                                   0),
                  0u)
            << f.notes[0];
    }
    std::printf("%s: worst product error %.4f dB\n", nl.name, worst);
}

INSTANTIATE_TEST_SUITE_P(Poly, TwoTones,
                         testing::Values(Nonlinearity{"second", 1, -80.0, std::nullopt},
                                         Nonlinearity{"third", 2, std::nullopt, -70.0},
                                         Nonlinearity{"both", 3, -100.0, -90.0},
                                         Nonlinearity{"strong", 4, -50.0, -60.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TwoTones, NeitherShapeGetsTheLevelsANoteAndNoProducts) {
    const Analysis a = analyseChannels(
        generate(
            {"tone=0:1000:-6", "tone=0:1500:-20", "tone=1:1000:-6", "noise=-140", "poly=2:-80"}, 2),
        settings());
    const ChannelFigures& f = a.channels[0];
    ASSERT_TRUE(f.imd);
    EXPECT_EQ(f.imd->kind, ImdKind::None);
    EXPECT_NEAR(f.imd->f1Hz, 1000, 1e-4);
    EXPECT_NEAR(f.imd->f2Hz, 1500, 1e-4);
    EXPECT_NEAR(f.imd->f1Dbfs, -6, 0.05);
    EXPECT_NEAR(f.imd->f2Dbfs, -20, 0.05);
    EXPECT_TRUE(f.imd->products.empty());
    EXPECT_FALSE(f.imd->md2.db || f.imd->dfd2.db);
    EXPECT_TRUE(std::any_of(f.notes.begin(), f.notes.end(), [](const std::string& n) {
        return n.starts_with("two tones, f1 1000 Hz at -6.0 dBFS and f2 1500 Hz at -20.0 dBFS, "
                             "fit neither");
    }));
    // Its single-tone figures stay as they were: the second tone reads as a spur.
    EXPECT_TRUE(f.notSine);
    ASSERT_TRUE(f.sfdrDb);
    EXPECT_NEAR(*f.sfdrDb, 14, 0.1);
    // A lone tone beside it has no second one.
    EXPECT_FALSE(a.channels[1].imd);
}

// SMPTE's f2 may be as low as 8 f1: on f1's 8th or 9th harmonic exactly, far stronger than its
// lower harmonics, it is the second tone, not a harmonic.
TEST(TwoTones, SmpteOnTheEighthAndNinthHarmonicIsIntermodulation) {
    for (const unsigned multiple : {8u, 9u}) {
        SCOPED_TRACE(multiple);
        const double f1 = 1000;
        const double f2 = multiple * f1;
        const Analysis a =
            analyseChannels(generate({"noise=-150", "tone=0:1000:-4",
                                      "tone=0:" + exact(f2) + ":-16", "poly=2:-70", "poly=3:-80"},
                                     1),
                            settings());
        const ChannelFigures& f = a.channels[0];
        ASSERT_TRUE(f.imd);
        EXPECT_EQ(f.imd->kind, ImdKind::Smpte);
        EXPECT_NEAR(f.imd->f2Hz, f2, 1e-4);
        const auto t = truth(amplitude(-4), amplitude(-16), 2 * amplitude(-70), 4 * amplitude(-80));
        for (const ImdProduct& q : f.imd->products) {
            SCOPED_TRACE(q.label);
            ASSERT_TRUE(q.dbfs);
            EXPECT_NEAR(*q.dbfs, dbfs(t.at(q.label)), 0.3);
        }
    }
}

// A seeded random campaign over both shapes: rates, record lengths, tone frequencies and levels
// and the nonlinearity's orders and strengths drawn at random, every product that stands above
// the bench's noise within 0.3 dB of the expansion, every absent order's products below it.
// Each component lies 64 bins or more from every other and nothing folds (3 f2 below half the
// rate), so that each line the spectrum holds is one term of the expansion; the table above
// has the folded cases.
TEST(TwoTones, RandomDrawsOfBothShapesFollowTheExpansion) {
    std::mt19937_64 g(60268);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(g);
    };
    auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
    const char* more = std::getenv("ADCBOARD_CAMPAIGN_DRAWS");
    const unsigned draws = more != nullptr ? static_cast<unsigned>(std::atoi(more)) : 16;
    for (unsigned i = 0; i < draws; ++i) {
        const double rate = sampleRate / std::pow(2.0, integer(0, 3));
        const std::size_t size = std::size_t{1} << integer(17, 19);
        const double bin = rate / static_cast<double>(size);
        const bool smpte = integer(0, 1) == 1;
        const double top = rate / 6 - 64 * bin; // 3 f2 stays below half the rate
        double f1 = 0, f2 = 0, l1 = 0, l2 = 0;
        if (smpte) {
            f1 = uniform(64 * bin, top / 8);
            f2 = uniform(8 * f1, top);
            l1 = uniform(-12, -4);
            l2 = l1 - uniform(6, 18);
        } else {
            f1 = uniform(top / 2, top / 1.25);
            f2 = f1 + uniform(64 * bin, f1 / 4);
            l1 = uniform(-14, -8);
            l2 = l1 + uniform(-3, 3);
        }
        f1 = std::stod(exact(f1));
        f2 = std::stod(exact(f2));
        std::optional<double> k2dbc, k3dbc;
        if (integer(0, 3) != 0) {
            k2dbc = std::stod(exact(uniform(-110, -50)));
        }
        if (!k2dbc || integer(0, 3) != 0) {
            k3dbc = std::stod(exact(uniform(-110, -50)));
        }
        std::vector<std::string> words = {"noise=-150", "seed=" + std::to_string(i + 1),
                                          "tone=0:" + exact(f1) + ":" + exact(l1),
                                          "tone=0:" + exact(f2) + ":" + exact(l2)};
        double k2 = 0, k3 = 0;
        if (k2dbc) {
            words.push_back("poly=2:" + exact(*k2dbc));
            k2 = 2 * amplitude(*k2dbc);
        }
        if (k3dbc) {
            words.push_back("poly=3:" + exact(*k3dbc));
            k3 = 4 * amplitude(*k3dbc);
        }
        std::string trace = "draw " + std::to_string(i) + ": rate " + exact(rate) + ", " +
                            std::to_string(size) + " samples, words:";
        for (const std::string& w : words) {
            trace += " " + w;
        }
        SCOPED_TRACE(trace);
        Settings s;
        s.sampleRateHz = rate;
        s.fftSize = size;
        const Analysis a = analyseChannels(simSamples(words, size, rate, 1), s);
        ASSERT_EQ(a.channels.size(), 1u);
        const ChannelFigures& f = a.channels[0];
        ASSERT_TRUE(f.imd);
        const Intermodulation& m = *f.imd;
        EXPECT_EQ(m.kind, smpte ? ImdKind::Smpte : ImdKind::Ccif);
        EXPECT_NEAR(m.f1Hz, f1, 1e-3);
        EXPECT_NEAR(m.f2Hz, f2, 1e-3);
        const auto t = truth(amplitude(l1), amplitude(l2), k2, k3);
        EXPECT_NEAR(m.f1Dbfs, dbfs(t.at("f1")), 0.05);
        EXPECT_NEAR(m.f2Dbfs, dbfs(t.at("f2")), 0.05);
        ASSERT_EQ(m.products.size(), smpte ? 4u : 3u);
        for (const ImdProduct& q : m.products) {
            SCOPED_TRACE(q.label);
            const double expected = t.at(q.label);
            if (expected == 0) {
                EXPECT_TRUE(q.belowNoise);
                EXPECT_FALSE(q.dbfs);
            } else if (dbfs(expected) > -130) {
                // 16 dB or more above the noise of its bins.
                ASSERT_TRUE(q.dbfs);
                EXPECT_NEAR(*q.dbfs, dbfs(expected), 0.3);
            }
        }
    }
}

TEST(TwoTones, TheirProductsAreNotCrosstalk) {
    // Channel 1's difference tone (20 kHz - 19 kHz) lies on channel 0's 1 kHz tone: it is
    // channel 1's own product, not channel 0's tone leaking in.
    const Analysis a = analyseChannels(generate({"tone=0:1000:-6", "tone=1:19000:-7",
                                                 "tone=1:20000:-7", "poly=2:-80", "noise=-140"},
                                                2),
                                       settings());
    ASSERT_TRUE(a.channels[1].imd);
    ASSERT_TRUE(a.channels[1].imd->products[0].dbfs);
    EXPECT_NEAR(*a.channels[1].imd->products[0].dbfs, -88, 0.1);
    EXPECT_EQ(a.crosstalk[0][1].state, CrosstalkCell::State::NotApplicable);
}

TEST(TwoTones, OnAChannelNotDrivenTheyAreCrosstalk) {
    // Channel 0 carries the two tones; channel 1, not driven, shows them 60 dB down.
    Settings s = settings();
    s.driven = {true, false};
    const Analysis a = analyseChannels(
        generate({"tone=0:19000:-7", "tone=0:20000:-7", "crosstalk=-60", "noise=-140"}, 2), s);
    ASSERT_TRUE(a.channels[0].imd);
    EXPECT_EQ(a.channels[0].imd->kind, ImdKind::Ccif);
    const ChannelFigures& f = a.channels[1];
    EXPECT_TRUE(f.idle);
    EXPECT_FALSE(f.imd);
    EXPECT_TRUE(f.notes.empty());
    ASSERT_EQ(a.crosstalk[0][1].state, CrosstalkCell::State::Measured);
    EXPECT_NEAR(a.crosstalk[0][1].db, -60, 0.1);
}

TEST(OneTone, HarmonicsRampsAndSquaresAreNeverTwoTones) {
    // Harmonics as strong as a poor converter's, a nonlinearity on one tone, harmonics folding
    // back from above half the rate, a tone whose 117th harmonic lies next to 7 kHz.
    const std::vector<std::string> words = {
        "tone=0:1000:-1", "tone=1:60:-3",   "tone=2:37000:-2", "tone=3:5000.3:-6", "harmonic=2:-25",
        "harmonic=3:-30", "harmonic=5:-35", "harmonic=9:-38",  "noise=-130",
    };
    const Analysis withHarmonics = analyseChannels(generate(words, 4), settings());
    const Analysis withPoly = analyseChannels(
        generate({"tone=0:1000:-1", "tone=1:60:-3", "tone=2:37000:-2", "tone=3:5000.3:-6",
                  "poly=2:-30", "poly=3:-25", "poly=9:-20", "noise=-130"},
                 4),
        settings());
    // A ramp (harmonics at 1/k, every order) and a square wave (odd orders at 1/k), sampled as
    // they are, their harmonics aliased.
    std::vector<std::vector<double>> waves(2, std::vector<double>(fftSize));
    for (std::size_t n = 0; n < fftSize; ++n) {
        const double phase = std::fmod(static_cast<double>(n) * 733.3 / sampleRate, 1.0);
        waves[0][n] = 0.5 * (2 * phase - 1);
        waves[1][n] = phase < 0.5 ? 0.5 : -0.5;
    }
    const Analysis shapes = analyseChannels(waves, settings());
    for (const Analysis* a : {&withHarmonics, &withPoly, &shapes}) {
        for (const ChannelFigures& f : a->channels) {
            SCOPED_TRACE("channel " + std::to_string(f.channel));
            ASSERT_TRUE(f.tone);
            EXPECT_FALSE(f.imd) << f.imd->f2Hz;
            EXPECT_TRUE(f.thdDb);
            EXPECT_FALSE(std::any_of(f.notes.begin(), f.notes.end(),
                                     [](const std::string& n) { return n.starts_with("two"); }));
        }
    }
}

} // namespace
} // namespace analyse
