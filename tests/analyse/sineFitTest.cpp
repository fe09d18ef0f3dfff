// The sine fit and the channel matching against the simulated bench's truths, at the ADC's top
// rate and 2^20 samples: tones from -1 to -60 dBFS on and between bins with noise that puts
// ENOB at 16 to 20 bits, starts a bin or more off, and inputs of known gain and delay.
#include "analyse/sineFit.h"
#include "analyse/figures.h"
#include "platform/sim/signal.h"
#include "simSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace analyse {
namespace {

constexpr double rate = 195312.5; // 25 MHz / 2 / 64
constexpr std::size_t samples = std::size_t{1} << 20;
constexpr double binHz = rate / samples;
// Power of the 24-bit quantisation noise, q^2 / 12 with q = 2^-23 of full scale.
const double quantisation = std::pow(2.0, -46) / 12;

std::vector<std::vector<double>> generate(const std::vector<std::string>& words,
                                          unsigned channels = sim::Signal::channels) {
    return simSamples(words, samples, rate, channels);
}

Analysis analyse(const std::vector<std::vector<double>>& channels,
                 std::optional<unsigned> reference = std::nullopt) {
    Settings settings;
    settings.sampleRateHz = rate;
    settings.fftSize = samples;
    settings.reference = reference;
    return analyseChannels(channels, settings);
}

double wrap(double deg) {
    deg = std::fmod(deg, 360.0);
    return deg > 180 ? deg - 360 : deg <= -180 ? deg + 360 : deg;
}

// The bench's tone sin(2 pi f t) is cos(2 pi f t - 90 degrees).
constexpr double sinePhaseDeg = -90;

struct Tone {
    double hz;
    double dbfs;
};

// One tone on each channel: levels and frequencies on and between bins, from low to high.
const Tone tones[8] = {{1000, -1},         {1000, -6},      {1000, -20},          {1000, -60},
                       {2731 * binHz, -1}, {12345.678, -6}, {47000 * binHz, -20}, {90000.25, -1}};

class SineFitAccuracy : public testing::TestWithParam<double> {};

TEST_P(SineFitAccuracy, MatchesTheTruthAndTheFftsEnob) {
    const double noiseDbfs = GetParam();
    // A seed of its own for each noise level: the noise's samples differ, not only its level.
    std::vector<std::string> words = {"noise=" + std::to_string(noiseDbfs),
                                      "seed=" + std::to_string(static_cast<int>(-noiseDbfs))};
    for (unsigned c = 0; c < 8; ++c) {
        words.push_back("tone=" + std::to_string(c) + ":" + std::to_string(tones[c].hz) + ":" +
                        std::to_string(tones[c].dbfs));
    }
    const auto channels = generate(words);
    const Analysis a = analyse(channels);
    const double noise = 0.5 * std::pow(10.0, noiseDbfs / 10) + quantisation;
    const double trueEnob = std::log2(2 / std::sqrt(12 * noise));
    for (unsigned c = 0; c < 8; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const ChannelFigures& f = a.channels[c];
        ASSERT_TRUE(f.sineFit);
        const SineFitFigures& s = *f.sineFit;
        const double hz = std::stod(std::to_string(tones[c].hz));
        const double dbfs = std::stod(std::to_string(tones[c].dbfs));
        EXPECT_NEAR(s.fit.frequencyHz, hz, 6 * s.frequencySigmaHz + 1e-9 * hz);
        EXPECT_LT(s.frequencySigmaHz, 1e-3);
        EXPECT_NEAR(s.amplitudeDbfs, dbfs, 0.001 + 3 * std::sqrt(noise) / std::pow(10, dbfs / 20));
        EXPECT_NEAR(wrap(s.phaseDeg - sinePhaseDeg), 0,
                    0.01 + 0.05 * std::sqrt(noise) / std::pow(10, dbfs / 20) * 180);
        // Four standard deviations of each estimate: the mean's sigma / sqrt N, the mean
        // square's relative sqrt(2 / N) (0.006 dB).
        const double sigmaCodes = std::sqrt(noise) * codesPerFullScale;
        EXPECT_NEAR(s.offsetCodes, 0, 4 * sigmaCodes / std::sqrt(samples));
        EXPECT_NEAR(s.residualRmsCodes, sigmaCodes, 4 * std::sqrt(0.5 / samples) * sigmaCodes);
        // Both conventions: IEEE's, referred to full scale, which the FFT's is too, and the
        // one from the fit's own SINAD, which the tone's level lowers.
        EXPECT_NEAR(s.enobBits, trueEnob, 0.005);
        EXPECT_NEAR(s.enobBits, *f.enobBits, 0.02);
        EXPECT_NEAR(s.sinadDb, dbfs - 10 * std::log10(noise / 0.5), 0.025);
        EXPECT_NEAR(s.enobSinadBits, (s.sinadDb - 1.7609) / 6.0206, 1e-3);
        EXPECT_NEAR(s.enobSinadBits, trueEnob + dbfs / 6.0206, 0.005);
        EXPECT_EQ(s.fit.status, SineFit::Status::Converged);
        EXPECT_LE(s.fit.iterations, 5u);
    }
}

// ENOB about 16, 18 and 20 bits.
INSTANTIATE_TEST_SUITE_P(Noise, SineFitAccuracy, testing::Values(-98.0, -110.0, -122.0));

// One channel, generated once, for the fit called directly.
class SineFitDirect : public testing::Test {
protected:
    static void SetUpTestSuite() {
        data_ = new std::vector<std::vector<double>>(
            generate({"tone=0:1000:-1", "tone=1:" + std::to_string(2731 * binHz) + ":-20",
                      "noise=-110", "offset=*:-60"},
                     2));
    }
    static void TearDownTestSuite() {
        delete data_;
        data_ = nullptr;
    }
    static std::vector<std::vector<double>>* data_;
};
std::vector<std::vector<double>>* SineFitDirect::data_ = nullptr;

TEST_F(SineFitDirect, ConvergesFromStartsBinsOff) {
    for (unsigned c = 0; c < 2; ++c) {
        const double hz = c == 0 ? 1000 : 2731 * binHz;
        const SineFit exact = fitSine4((*data_)[c], hz, rate);
        ASSERT_EQ(exact.status, SineFit::Status::Converged);
        EXPECT_NEAR(exact.offset, 1e-3, 1e-7);
        for (const double off : {-2.5, -1.0, 1.0, 2.5}) {
            SCOPED_TRACE("channel " + std::to_string(c) + ", start " + std::to_string(off) +
                         " bins off");
            const SineFit f = fitSine4((*data_)[c], hz + off * binHz, rate);
            ASSERT_EQ(f.status, SineFit::Status::Converged);
            EXPECT_NEAR(f.frequencyHz, exact.frequencyHz, 1e-9);
            EXPECT_NEAR(f.amplitude, exact.amplitude, 1e-12);
            EXPECT_NEAR(f.phaseRad, exact.phaseRad, 1e-9);
            EXPECT_NEAR(f.residualRms, exact.residualRms, 1e-15);
        }
    }
}

TEST_F(SineFitDirect, ThreeParameterFitAtTheTrueFrequencyAgreesWithTheFourParameterFit) {
    const SineFit four = fitSine4((*data_)[0], 1000.0 + 0.3 * binHz, rate);
    const SineFit three = fitSine3((*data_)[0], 1000.0, rate);
    ASSERT_EQ(three.status, SineFit::Status::Converged);
    EXPECT_EQ(three.frequencyHz, 1000.0);
    EXPECT_NEAR(20 * std::log10(three.amplitude), -1, 1e-4);
    EXPECT_NEAR(three.phaseRad, four.phaseRad, 1e-5);
    // The four-parameter fit is the least-squares minimum over the frequency too.
    EXPECT_LE(four.residualRms, three.residualRms);
    EXPECT_NEAR(three.residualRms, four.residualRms, 1e-3 * four.residualRms);
    // Its residual is what sineFitResidual leaves.
    std::vector<double> r;
    sineFitResidual((*data_)[0], four, rate, r);
    double squares = 0;
    for (const double v : r) {
        squares += v * v;
    }
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(r.size())), four.residualRms,
                1e-6 * four.residualRms);
}

TEST(SineFitPrecision, AnExactSineIsRecoveredToItsRounding) {
    // Samples of an exact sine, computed in long double: whatever the fit's own sines and
    // cosines lose over 2^20 samples shows in its residual. An angle 2 pi f n / fs formed in
    // double near half the rate would already be some 1e-10 off at the record's end.
    struct Case {
        double hz;
        double amplitude;
        double phase;
        double offset;
    };
    for (const Case& c : {Case{1000.123, 0.9, 0.3, 1e-3}, Case{97000.7, 0.5, -2.9, -0.01},
                          Case{8.5 * binHz, 0.25, 3.1, 0}, Case{rate / 4 + 0.5 * binHz, 1, 0, 0}}) {
        SCOPED_TRACE(c.hz);
        std::vector<double> x(samples);
        const long double fn = static_cast<long double>(c.hz) / rate;
        for (std::size_t n = 0; n < samples; ++n) {
            long double turns = fn * static_cast<long double>(n);
            turns -= std::floor(turns);
            x[n] = static_cast<double>(
                c.amplitude * std::cos(2 * std::numbers::pi_v<long double> * turns + c.phase) +
                c.offset);
        }
        const SineFit f = fitSine4(x, c.hz + 0.7 * binHz, rate);
        ASSERT_EQ(f.status, SineFit::Status::Converged);
        EXPECT_NEAR(f.frequencyHz, c.hz, 1e-12 * c.hz);
        EXPECT_NEAR(f.amplitude, c.amplitude, 1e-13);
        EXPECT_NEAR(f.phaseRad, c.phase, 1e-12);
        EXPECT_NEAR(f.offset, c.offset, 1e-14);
        EXPECT_LT(f.residualRms, 1e-13);
        const SineFit three = fitSine3(x, c.hz, rate);
        EXPECT_NEAR(three.amplitude, c.amplitude, 1e-13);
        EXPECT_NEAR(three.phaseRad, c.phase, 1e-12);
        EXPECT_LT(three.residualRms, 1e-13);
    }
}

TEST_F(SineFitDirect, CapOrLostToneGiveTheirStatus) {
    SineFitOptions capped;
    capped.maxIterations = 1;
    capped.searchBins = 0;
    const SineFit f = fitSine4((*data_)[0], 1000 + 0.4 * binHz, rate, capped);
    EXPECT_EQ(f.status, SineFit::Status::IterationCap);
    EXPECT_EQ(f.iterations, 1u);
    // Starts outside the band, empty records, no rate.
    EXPECT_EQ(fitSine4((*data_)[0], 0, rate).status, SineFit::Status::LostTone);
    EXPECT_EQ(fitSine4((*data_)[0], rate / 2, rate).status, SineFit::Status::LostTone);
    EXPECT_EQ(fitSine4({}, 1000, rate).status, SineFit::Status::LostTone);
    EXPECT_EQ(fitSine3((*data_)[0], 1000, 0).status, SineFit::Status::LostTone);
    EXPECT_EQ(fitSine3((*data_)[0], -5, rate).status, SineFit::Status::LostTone);
}

TEST(SineFitNotes, AWaveformTheFitCannotFollowGetsANoteAndNoFigures) {
    // A chirp sweeping 500 bins of a record of 2^16 samples: no single sine holds much of it.
    constexpr std::size_t length = 65536;
    std::vector<double> chirp(length);
    for (std::size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / length;
        chirp[n] = 0.5 * std::cos(2 * std::numbers::pi * (5000 * t + 250 * t * t));
    }
    ChannelFigures f;
    f.tone = true;
    f.fundamentalHz = 5250 * rate / length;
    EXPECT_FALSE(measureSineFit(f, chirp, rate));
    ASSERT_EQ(f.notes.size(), 1u);
    EXPECT_NE(f.notes[0].find("sine fit"), std::string::npos) << f.notes[0];
    // Without a tone there is nothing to fit, and nothing to say.
    ChannelFigures idle;
    EXPECT_FALSE(measureSineFit(idle, chirp, rate));
    EXPECT_TRUE(idle.notes.empty());
}

TEST(SineFitNotes, AToneBelowTheNoiseIsFittedWithItsNegativeSinad) {
    // -100 dBFS under noise of -95 dBFS: the FFT finds it by its processing gain (57 dB at
    // 2^20 points), and so does the fit, whose residual is the noise.
    const auto x = generate({"tone=0:1000:-100", "noise=-95", "seed=4"}, 1);
    const Analysis a = analyse(x);
    ASSERT_TRUE(a.channels[0].tone);
    ASSERT_TRUE(a.channels[0].sineFit);
    const SineFitFigures& s = *a.channels[0].sineFit;
    EXPECT_NEAR(s.amplitudeDbfs, -100, 0.1);
    EXPECT_NEAR(s.sinadDb, -5, 0.1);
    EXPECT_NEAR(s.fit.frequencyHz, 1000, 6 * s.frequencySigmaHz);
    EXPECT_TRUE(a.channels[0].notes.empty());
}

struct MatchCase {
    const char* name;
    double toneDbfs;
    double noiseDbfs;
    unsigned seed;
    std::optional<unsigned> reference;
    double gainDb[8];
    double delayNs[8];
};

class Matching : public testing::TestWithParam<MatchCase> {};

TEST_P(Matching, GainPhaseAndDelayAreWhatTheInputsSet) {
    const MatchCase& m = GetParam();
    std::vector<std::string> words = {"tone=*:1000:" + std::to_string(m.toneDbfs),
                                      "noise=" + std::to_string(m.noiseDbfs),
                                      "seed=" + std::to_string(m.seed)};
    for (unsigned c = 0; c < 8; ++c) {
        words.push_back("gain=" + std::to_string(c) + ":" + std::to_string(m.gainDb[c]));
        words.push_back("delay=" + std::to_string(c) + ":" + std::to_string(m.delayNs[c]));
    }
    const Analysis a = analyse(generate(words), m.reference);
    ASSERT_TRUE(a.matching);
    const unsigned ref = m.reference.value_or(0);
    EXPECT_EQ(a.matching->reference, ref);
    EXPECT_NEAR(a.matching->frequencyHz, 1000, 1e-6);
    ASSERT_EQ(a.matching->channels.size(), 8u);
    EXPECT_EQ(a.matching->channels[0].channel, ref);
    for (const ChannelMatch& c : a.matching->channels) {
        SCOPED_TRACE("channel " + std::to_string(c.channel));
        const double gain = std::stod(std::to_string(m.gainDb[c.channel])) -
                            std::stod(std::to_string(m.gainDb[ref]));
        const double delay = std::stod(std::to_string(m.delayNs[c.channel])) -
                             std::stod(std::to_string(m.delayNs[ref]));
        EXPECT_NEAR(c.gainDb, gain, 0.001);
        EXPECT_NEAR(c.phaseDeg, wrap(-360 * 1000 * delay * 1e-9), 0.001);
        EXPECT_NEAR(c.delayNs, delay, 1);
        if (c.channel == ref) {
            EXPECT_EQ(c.gainDb, 0);
            EXPECT_EQ(c.phaseDeg, 0);
            EXPECT_EQ(c.delayNs, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Matching,
    testing::Values(
        // -1 dBFS tones, each input no louder (a gain above 0 dB would clip them).
        MatchCase{"quietReference0",
                  -1,
                  -120,
                  1,
                  std::nullopt,
                  {0, -0.5, -1.25, -2.75, -3.5, -6, -0.01, -4},
                  {0, 5.12, -5.12, 100.5, -999.75, 2560.25, -5000, 5000}},
        // -7 dBFS tones, gains up to +-6 dB; fractions of the 5.12 us sample period, a
        // reference with its own gain and delay.
        MatchCase{"noisyReference5",
                  -7,
                  -100,
                  7,
                  5,
                  {-1, 6, 0.75, -4.5, 2, 0.3, -0.6, 5.5},
                  {-3000, 4999.5, 17.3, -2.56, 1234.5, 640, -4321.1, 0}},
        // The last channel as the reference, small gains and delays of a fraction of a
        // nanosecond to a few samples.
        MatchCase{"midNoiseReference7",
                  -7,
                  -110,
                  11,
                  7,
                  {0.5, -0.5, 0.05, -0.05, 4, -4, 1, 2},
                  {0.25, -0.25, 0.5, 10.24, -10.24, 33.3, -77.7, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MatchingChoice, OnlyChannelsWithTheReferencesToneAreMatched) {
    // Channel 0 idle, 1 and 2 at 1 kHz, 3 at another frequency close by (two bins up): the
    // reference is channel 1 by default, and channel 3 is left out.
    const auto channels =
        generate({"tone=1:1000:-1", "tone=2:1000:-6", "gain=2:-1",
                  "tone=3:" + std::to_string(1000 + 2 * binHz) + ":-1", "noise=-120"},
                 4);
    const Analysis a = analyse(channels);
    ASSERT_TRUE(a.matching);
    EXPECT_EQ(a.matching->reference, 1u);
    ASSERT_EQ(a.matching->channels.size(), 2u);
    EXPECT_EQ(a.matching->channels[1].channel, 2u);
    EXPECT_NEAR(a.matching->channels[1].gainDb, -6, 0.001);
    EXPECT_FALSE(a.channels[0].sineFit);
    EXPECT_TRUE(a.channels[3].sineFit);
    // A reference without a tone: no matching (the program refuses it before); one whose tone
    // no other channel carries: itself alone.
    EXPECT_FALSE(measureMatching(channels, a.channels, 0u, rate));
    const auto three = measureMatching(channels, a.channels, 3u, rate);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->channels.size(), 1u);
}

} // namespace
} // namespace analyse
