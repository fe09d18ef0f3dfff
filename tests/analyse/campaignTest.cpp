// A seeded random campaign against the simulated bench's truths: each draw picks the ADC's
// rate, the record's length, the tone's frequency and level, every input's gain and delay, the
// noise and the reference channel, then holds the channel matching, the sine fit and the noise
// density to what the words set. Hand-picked cases miss what a sweep finds: a tone near a band
// edge, a short record, a reference that is not channel 0. The tolerances are the larger of
// the bench's goal and six standard deviations of what the draw's noise allows, so that a draw
// at the limits of the ranges is held to what it can show and no more.
#include "analyse/figures.h"
#include "analyse/transfer.h"
#include "platform/sim/signal.h"
#include "simSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace analyse {
namespace {

// Quantisation noise of the 24-bit codes, q^2 / 12 with q = 2^-23 of full scale.
const double quantisation = std::pow(2.0, -46) / 12;

double wrapDeg(double deg) {
    deg = std::fmod(deg, 360.0);
    return deg > 180 ? deg - 360 : deg <= -180 ? deg + 360 : deg;
}

// The words of one draw, with the values they set read back as the bench reads them (the
// words carry them as decimal text).
struct Draw {
    double rate = 0;
    std::size_t samples = 0;
    unsigned channels = 0;
    double toneHz = 0;
    double toneDbfs = 0;
    double noiseDbfs = 0;
    unsigned seed = 0;
    std::optional<unsigned> reference;
    std::vector<double> gainDb, delayNs;
    std::vector<std::string> words;

    std::string describe() const {
        std::ostringstream s;
        s << "rate " << rate << " Hz, " << samples << " samples, " << channels
          << " channels, reference " << (reference ? std::to_string(*reference) : "default")
          << ", words:";
        for (const std::string& w : words) {
            s << ' ' << w;
        }
        return s.str();
    }
};

std::string number(double v) {
    std::ostringstream s;
    s.precision(10);
    s << v;
    return s.str();
}

// Draws are made one after another from one generator: draw i is the same in every run.
Draw drawOne(std::mt19937_64& g) {
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(g);
    };
    auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
    Draw d;
    // The ADC's rates: 25 MHz / 2 / 64 and its halvings down to the bench's 24414 Hz.
    d.rate = 195312.5 / std::pow(2.0, integer(0, 3));
    d.samples = std::size_t{1} << integer(16, 20);
    d.channels = static_cast<unsigned>(integer(2, 8));
    // A tone anywhere from 500 Hz (or 40 bins) to 0.4 of the rate, on or off a bin.
    const double binHz = d.rate / static_cast<double>(d.samples);
    const double lo = std::max(500.0, 40 * binHz);
    d.toneHz = std::stod(number(uniform(lo, 0.4 * d.rate)));
    d.toneDbfs = std::stod(number(uniform(-30, -1)));
    d.noiseDbfs = std::stod(number(uniform(-140, -100)));
    d.seed = static_cast<unsigned>(integer(1, 1 << 30));
    if (integer(0, 1) == 1) {
        d.reference = static_cast<unsigned>(integer(0, static_cast<int>(d.channels) - 1));
    }
    d.words = {"tone=*:" + number(d.toneHz) + ":" + number(d.toneDbfs),
               "noise=" + number(d.noiseDbfs), "seed=" + std::to_string(d.seed)};
    for (unsigned c = 0; c < d.channels; ++c) {
        // Louder inputs up to 1 dB below full scale: a clipped tone is another test's.
        d.gainDb.push_back(std::stod(number(uniform(-6, std::min(6.0, -1 - d.toneDbfs)))));
        d.delayNs.push_back(std::stod(number(uniform(-5000, 5000))));
        d.words.push_back("gain=" + std::to_string(c) + ":" + number(d.gainDb[c]));
        d.words.push_back("delay=" + std::to_string(c) + ":" + number(d.delayNs[c]));
    }
    return d;
}

unsigned draws() {
    // A longer campaign on request: ADCBOARD_CAMPAIGN_DRAWS=200.
    const char* v = std::getenv("ADCBOARD_CAMPAIGN_DRAWS");
    return v != nullptr ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : 12;
}

TEST(Campaign, MatchingSineFitAndNoiseHoldToTheWordsOverRandomDraws) {
    std::mt19937_64 g(20270104);
    const unsigned n = draws();
    for (unsigned i = 0; i < n; ++i) {
        const Draw d = drawOne(g);
        SCOPED_TRACE("draw " + std::to_string(i) + ": " + d.describe());
        const auto x = simSamples(d.words, d.samples, d.rate, d.channels);
        Settings settings;
        settings.sampleRateHz = d.rate;
        settings.fftSize = d.samples;
        settings.reference = d.reference;
        const Analysis a = analyseChannels(x, settings);

        // Per input: the noise's power (it scales with the input's gain) and the tone's
        // amplitude, in full-scale units.
        const double white = 0.5 * std::pow(10.0, d.noiseDbfs / 10);
        std::vector<double> noise(d.channels), amplitude(d.channels);
        for (unsigned c = 0; c < d.channels; ++c) {
            const double gain = std::pow(10.0, d.gainDb[c] / 20);
            noise[c] = white * gain * gain + quantisation;
            amplitude[c] = std::pow(10.0, d.toneDbfs / 20) * gain;
        }
        const double count = static_cast<double>(d.samples);
        // A least-squares sine fit's phase has a standard deviation of sigma sqrt(2 / N) / A
        // radians, and its amplitude the same relative to A.
        auto phaseSigma = [&](unsigned c) {
            return std::sqrt(noise[c]) * std::sqrt(2 / count) / amplitude[c];
        };

        ASSERT_TRUE(a.matching);
        const unsigned ref = d.reference.value_or(0);
        EXPECT_EQ(a.matching->reference, ref);
        EXPECT_NEAR(a.matching->frequencyHz, d.toneHz, 6 * phaseSigma(ref) * d.rate / count);
        ASSERT_EQ(a.matching->channels.size(), d.channels);
        for (const ChannelMatch& m : a.matching->channels) {
            SCOPED_TRACE("channel " + std::to_string(m.channel));
            const double both = std::hypot(phaseSigma(m.channel), phaseSigma(ref));
            const double delay = d.delayNs[m.channel] - d.delayNs[ref];
            EXPECT_NEAR(m.gainDb, d.gainDb[m.channel] - d.gainDb[ref],
                        std::max(0.001, 6 * 20 / std::numbers::ln10 * both));
            EXPECT_NEAR(wrapDeg(m.phaseDeg - -360 * d.toneHz * delay * 1e-9), 0,
                        std::max(0.001, 6 * 180 / std::numbers::pi * both));
            // A delay is known only modulo the tone's period: one of more than half a period
            // reads as the shorter one the other way.
            const double periodNs = 1e9 / d.toneHz;
            const double off = std::remainder(m.delayNs - delay, periodNs);
            EXPECT_NEAR(off, 0, std::max(1.0, 6 * both / (2 * std::numbers::pi * d.toneHz) * 1e9));
            EXPECT_LE(std::fabs(m.delayNs), periodNs / 2);
        }

        ASSERT_EQ(a.channels.size(), d.channels);
        for (const ChannelFigures& f : a.channels) {
            SCOPED_TRACE("channel " + std::to_string(f.channel));
            ASSERT_TRUE(f.tone);
            ASSERT_TRUE(f.sineFit);
            ASSERT_TRUE(f.enobBits);
            EXPECT_NEAR(f.sineFit->enobBits, *f.enobBits, 0.02);
            EXPECT_NEAR(f.sineFit->amplitudeDbfs, 20 * std::log10(amplitude[f.channel]),
                        std::max(0.001, 6 * 20 / std::numbers::ln10 * phaseSigma(f.channel)));
            ASSERT_TRUE(f.noise && f.noise->densityDbfsPerHz);
            EXPECT_NEAR(*f.noise->densityDbfsPerHz,
                        10 * std::log10(noise[f.channel] / 0.5 / (d.rate / 2)), 0.2);
        }
    }
}

// The transfer function of every input against the reference with a noise common to them all,
// each input with its own gain and delay, in segments of 4096 samples or more (the common
// noise's period, so that the rectangular window leaks nothing): within 0.01 dB and 0.01 degrees of
// the truth in every coherent bin up to 0.4 of the rate.
TEST(Campaign, TransferFunctionHoldsToRandomGainsAndDelays) {
    std::mt19937_64 g(4012027);
    const unsigned n = std::max(1u, draws() / 3);
    for (unsigned i = 0; i < n; ++i) {
        auto uniform = [&](double lo, double hi) {
            return std::uniform_real_distribution<double>(lo, hi)(g);
        };
        const double rate = 195312.5 / std::pow(2.0, std::uniform_int_distribution<int>(0, 3)(g));
        const std::size_t segment = std::size_t{1} << std::uniform_int_distribution<int>(12, 14)(g);
        const unsigned channels = std::uniform_int_distribution<unsigned>(2, 4)(g);
        // Up to -17 dBFS: with a gain of 6 dB the noise's peaks (five times its RMS) stay below
        // full scale, where clipping would bend the response.
        const double commonDbfs = std::stod(number(uniform(-40, -17)));
        std::vector<std::string> words = {"common=" + number(commonDbfs),
                                          "seed=" + std::to_string(i + 1)};
        std::vector<double> gainDb, delayNs;
        for (unsigned c = 0; c < channels; ++c) {
            gainDb.push_back(std::stod(number(uniform(-6, 6))));
            delayNs.push_back(std::stod(number(uniform(-5000, 5000))));
            words.push_back("gain=" + std::to_string(c) + ":" + number(gainDb[c]));
            words.push_back("delay=" + std::to_string(c) + ":" + number(delayNs[c]));
        }
        const unsigned ref = std::uniform_int_distribution<unsigned>(0, channels - 1)(g);
        std::ostringstream trace;
        trace << "draw " << i << ": rate " << rate << ", segment " << segment << ", reference "
              << ref << ", words:";
        for (const std::string& w : words) {
            trace << ' ' << w;
        }
        SCOPED_TRACE(trace.str());
        const auto x = simSamples(words, 64 * segment, rate, channels);
        const TransferFunction t =
            measureTransfer(x, rate, ref, TransferSettings{segment, std::nullopt});
        ASSERT_EQ(t.channels.size(), channels - 1);
        for (const ChannelTransfer& c : t.channels) {
            SCOPED_TRACE("channel " + std::to_string(c.channel));
            const double delay = delayNs[c.channel] - delayNs[ref];
            std::size_t checked = 0;
            for (std::size_t k = 0; k < c.frequencyHz.size(); ++k) {
                const double hz = c.frequencyHz[k];
                if (hz > 0.4 * rate || !c.coherence[k] || *c.coherence[k] <= coherentAbove) {
                    continue;
                }
                ASSERT_TRUE(c.gainDb[k] && c.phaseDeg[k]) << hz;
                EXPECT_NEAR(*c.gainDb[k], gainDb[c.channel] - gainDb[ref], 0.01) << hz;
                EXPECT_NEAR(wrapDeg(*c.phaseDeg[k] - -360 * hz * delay * 1e-9), 0, 0.01) << hz;
                ++checked;
            }
            // The common noise repeats every 4096 samples: its 2047 lines fall on every M-th bin
            // of a segment of M times 4096, and every line up to 0.4 of the rate is coherent.
            EXPECT_GE(checked, 800u);
        }
    }
}

} // namespace
} // namespace analyse
