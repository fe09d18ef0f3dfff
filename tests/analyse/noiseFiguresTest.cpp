// The noise figures in-process: the A-weighting against IEC 61672-1's table, the default band
// leaving every figure as it was, and the channels whose samples or tone give no figure.
#include "analyse/figures.h"
#include "analyse/noise.h"
#include "platform/sim/signal.h"
#include "simSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace analyse {
namespace {

constexpr double sampleRate = 24414.0625;
constexpr std::size_t fftSize = 65536;

std::vector<std::vector<double>> generate(const std::vector<std::string>& words) {
    return simSamples(words, fftSize, sampleRate);
}

Settings settings() {
    Settings s;
    s.sampleRateHz = sampleRate;
    s.fftSize = fftSize;
    return s;
}

// IEC 61672-1's A-weightings at the exact base-ten frequencies 1000 x 10^(n/10), n = -20..13
// (10 Hz to 20 kHz nominal), rounded to 0.1 dB there.
TEST(AWeighting, FollowsTheStandardsTable) {
    const double table[] = {-70.4, -63.4, -56.7, -50.5, -44.7, -39.4, -34.6, -30.2, -26.2,
                            -22.5, -19.1, -16.1, -13.4, -10.9, -8.6,  -6.6,  -4.8,  -3.2,
                            -1.9,  -0.8,  0.0,   0.6,   1.0,   1.2,   1.3,   1.2,   1.0,
                            0.5,   -0.1,  -1.1,  -2.5,  -4.3,  -6.6,  -9.3};
    for (int n = -20; n <= 13; ++n) {
        const double hz = 1000.0 * std::pow(10.0, n / 10.0);
        EXPECT_NEAR(10 * std::log10(aWeightingPower(hz)), table[n + 20], 0.05) << hz << " Hz";
    }
    EXPECT_DOUBLE_EQ(aWeightingPower(1000.0), 1.0);
    EXPECT_EQ(aWeightingPower(0.0), 0.0);
}

// A band from DC to half the sample rate, given, is the default: the same figures to rounding.
TEST(Band, TheWholeBandGivenChangesNothing) {
    const auto samples = generate(
        {"tone=0:1000:-1", "tone=1:2500:-60", "harmonic=2:-90", "harmonic=5:-100", "noise=-120"});
    const Analysis plain = analyseChannels(samples, settings());
    Settings whole = settings();
    whole.band = Band{0, sampleRate / 2};
    const Analysis banded = analyseChannels(samples, whole);
    for (std::size_t c = 0; c < samples.size(); ++c) {
        const ChannelFigures& a = plain.channels[c];
        const ChannelFigures& b = banded.channels[c];
        for (const auto& [x, y] : {std::pair{a.noiseDbfs, b.noiseDbfs},
                                   {a.snrDb, b.snrDb},
                                   {a.thdnDb, b.thdnDb},
                                   {a.enobBits, b.enobBits},
                                   {a.dynamicRangeDb, b.dynamicRangeDb},
                                   {a.noise->noiseADbfs, b.noise->noiseADbfs}}) {
            ASSERT_EQ(x.has_value(), y.has_value()) << c;
            if (x) {
                EXPECT_NEAR(*x, *y, 1e-9) << c;
            }
        }
        EXPECT_EQ(a.noise->band.hiHz, b.noise->band.hiHz);
    }
}

// A channel a crosstalk measurement does not drive is idle, but its samples carry the tone that
// leaks in: no peak-to-peak, and the idle channel's dynamic range.
TEST(NoiseFigures, NoPeakToPeakWhereATonesMovesTheSamples) {
    Settings s = settings();
    s.driven = {true, false};
    s.fullScaleVolts = {2.5, 2.5};
    auto samples = generate({"tone=0:1000:-1", "noise=-110", "crosstalk=-60"});
    samples.resize(2);
    const Analysis a = analyseChannels(samples, s);
    const ChannelFigures& victim = a.channels[1];
    ASSERT_TRUE(victim.idle);
    ASSERT_TRUE(victim.noise);
    EXPECT_FALSE(victim.noise->peakToPeakUv);
    EXPECT_FALSE(victim.noise->noiseFreeBits);
    EXPECT_TRUE(victim.noise->rmsUv);
    EXPECT_EQ(victim.noise->dynamicRangeMethod, "idle_noise");
    EXPECT_NEAR(*victim.noise->dynamicRangeADb, -*victim.noise->noiseADbfs, 1e-12);
    // The driven channel at -1 dBFS is far from AES17's -60 dBFS: no dynamic range.
    EXPECT_FALSE(a.channels[0].dynamicRangeDb);
    EXPECT_TRUE(a.channels[0].noise->dynamicRangeMethod.empty());
    EXPECT_TRUE(a.channels[0].noise->snrADb);
}

TEST(NoiseFigures, AllZeroChannelAndABandWithoutANoiseBinGiveNone) {
    Settings s = settings();
    s.fftSize = 4096;
    // Narrower than a bin (5.96 Hz), between two bins' centres.
    s.band = Band{104, 106};
    std::vector<std::vector<double>> samples = {std::vector<double>(4096, 0.0),
                                                generate({"noise=-100"})[0]};
    samples[1].resize(4096);
    const Analysis a = analyseChannels(samples, s);
    for (const ChannelFigures& f : a.channels) {
        ASSERT_TRUE(f.noise) << f.channel;
        const NoiseFigures& n = *f.noise;
        for (const auto& v : {n.densityDbfsPerHz, n.effectiveBits, n.noiseADbfs, n.rmsUv}) {
            EXPECT_FALSE(v) << f.channel;
        }
        EXPECT_FALSE(f.noiseDbfs) << f.channel;
    }
    ASSERT_FALSE(a.channels[1].notes.empty());
    EXPECT_NE(a.channels[1].notes[0].find("holds no noise bin"), std::string::npos);
    // The all-zero channel has no spread; the noisy one has its samples' own.
    EXPECT_FALSE(a.channels[0].noise->noiseFreeBits);
    EXPECT_TRUE(a.channels[1].noise->noiseFreeBits);
}

} // namespace
} // namespace analyse
