// The analyser's figures on signals whose true figures are known: tones from -1 to -60 dBFS on
// and between bins, with noise, harmonics (some folding back from above half the sample rate)
// and crosstalk, generated exactly by the simulated bench's signal model.
#include "analyse/figures.h"
#include "platform/sim/signal.h"
#include "simSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace analyse {
namespace {

constexpr double sampleRate = 24414.0625; // 25 MHz / 4 / 4 / 64
constexpr std::size_t fftSize = 65536;
constexpr double binHz = sampleRate / fftSize;
// Power of the 24-bit quantisation noise, q^2 / 12 with q = 2^-23 of full scale.
const double quantisation = std::pow(2.0, -46) / 12;

std::vector<std::vector<double>> generate(const std::vector<std::string>& words,
                                          std::size_t samples) {
    return simSamples(words, samples, sampleRate);
}

Analysis run(const std::vector<std::string>& words, std::size_t records = 1,
             WindowKind window = WindowKind::BlackmanHarris7, std::vector<bool> driven = {}) {
    Settings settings;
    settings.sampleRateHz = sampleRate;
    settings.fftSize = fftSize;
    settings.records = records;
    settings.window = window;
    settings.driven = std::move(driven);
    return analyseChannels(generate(words, fftSize * records), settings);
}

double db(double ratio) {
    return 10 * std::log10(ratio);
}

struct ToneCase {
    const char* name;
    double hz;
    double dbfs;
    double noiseDbfs;
    std::vector<std::pair<unsigned, double>> harmonics; // order, dBc
    WindowKind window = WindowKind::BlackmanHarris7;
    std::size_t records = 1;
};

class ToneAccuracy : public testing::TestWithParam<ToneCase> {};

TEST_P(ToneAccuracy, FiguresWithinATenthOfADecibelOfTheTruth) {
    const ToneCase& t = GetParam();
    std::vector<std::string> words = {"tone=0:" + std::to_string(t.hz) + ":" +
                                          std::to_string(t.dbfs),
                                      "noise=" + std::to_string(t.noiseDbfs)};
    double harmonicPower = 0;
    double largestDbc = -400;
    for (const auto& [order, dbc] : t.harmonics) {
        words.push_back("harmonic=" + std::to_string(order) + ":" + std::to_string(dbc));
        harmonicPower += std::pow(10.0, dbc / 10);
        largestDbc = std::max(largestDbc, dbc);
    }
    const Analysis a = run(words, t.records, t.window);
    const ChannelFigures& f = a.channels[0];

    const double tone = 0.5 * std::pow(10.0, t.dbfs / 10);
    const double noise = 0.5 * std::pow(10.0, t.noiseDbfs / 10) + quantisation;
    const double snr = db(tone / noise);
    const double sinad = -db((noise + harmonicPower * tone) / tone);
    const double enob = (sinad - t.dbfs - db(1.5)) / (20 * std::log10(2.0));

    ASSERT_TRUE(f.tone);
    EXPECT_NEAR(*f.fundamentalHz, t.hz, 1e-3);
    EXPECT_NEAR(*f.fundamentalDbfs, t.dbfs, 0.1);
    EXPECT_NEAR(*f.snrDb, snr, 0.1);
    EXPECT_NEAR(*f.sinadDb, sinad, 0.1);
    EXPECT_NEAR(*f.thdnDb, -sinad, 0.1);
    EXPECT_NEAR(*f.enobBits, enob, 0.02);
    EXPECT_NEAR(*f.noiseDbfs, db(noise / 0.5), 0.1);
    if (t.harmonics.empty()) {
        // Only noise in the harmonics' bins: far below the tone, if it reads at all.
        EXPECT_TRUE(!f.thdDb || *f.thdDb < -snr + 10) << *f.thdDb;
    } else {
        ASSERT_TRUE(f.thdDb);
        EXPECT_NEAR(*f.thdDb, db(harmonicPower), 0.1);
        EXPECT_NEAR(*f.sfdrDb, -largestDbc, 0.1);
        for (const auto& [order, dbc] : t.harmonics) {
            ASSERT_TRUE(f.harmonics[order - 2].dbc) << "H" << order;
            EXPECT_NEAR(*f.harmonics[order - 2].dbc, dbc, 0.1) << "H" << order;
        }
    }
    EXPECT_FALSE(f.idle);
    // A tone near -60 dBFS gives the dynamic range by AES17's method: THD+N referred to full
    // scale. Other tones give none.
    if (t.dbfs >= aes17ToneLowestDbfs && t.dbfs <= aes17ToneHighestDbfs) {
        ASSERT_TRUE(f.dynamicRangeDb);
        EXPECT_NEAR(*f.dynamicRangeDb, -db((noise + harmonicPower * tone) / 0.5), 0.1);
        EXPECT_EQ(f.noise->dynamicRangeMethod, "aes17");
    } else {
        EXPECT_FALSE(f.dynamicRangeDb);
    }
}

// On a bin: a whole number of cycles per record. Between bins: 1000 Hz, 0.42 bin off.
const double onBin = 2731 * binHz;
INSTANTIATE_TEST_SUITE_P(
    Signals, ToneAccuracy,
    testing::Values(
        ToneCase{"minus1OnBin", onBin, -1, -125, {{2, -100}, {3, -110}}},
        ToneCase{"minus1BetweenBins", 1000, -1, -125, {{2, -100}, {3, -110}}},
        ToneCase{"minus20BetweenBins", 1000, -20, -120, {{2, -80}}},
        ToneCase{"minus60OnBin", onBin, -60, -130, {{2, -40}}},
        ToneCase{"minus60BetweenBins", 1234.5, -60, -125, {}},
        // 3 x 5 kHz and 5 x 5 kHz lie above 12.2 kHz and fold back to 9.4 kHz and 4.4 kHz.
        ToneCase{"harmonicsFoldBack", 5000, -3, -125, {{3, -95}, {5, -105}, {9, -110}}},
        ToneCase{"fourAveragedRecords", 1000, -6, -110, {{2, -70}}, WindowKind::BlackmanHarris7, 4},
        // Hann's sidelobes hold -50 dBc of a tone between bins, the flat-top's -80 dBc, all
        // read as noise: Hann for tones on a bin, the flat-top where the noise is higher.
        ToneCase{"hannOnBin", onBin, -1, -110, {{2, -80}}, WindowKind::Hann},
        ToneCase{"flatTopBetweenBins", 1000, -1, -60, {{2, -50}}, WindowKind::FlatTop}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdleChannel, NoiseDynamicRangeAndCodes) {
    // Channel 0 carries a tone so that the recording is realistic; the others are idle.
    const Analysis a = run({"tone=0:1000:-1", "noise=-120"});
    const double noise = 0.5 * std::pow(10.0, -12.0) + quantisation;
    for (unsigned c = 1; c < 8; ++c) {
        const ChannelFigures& f = a.channels[c];
        EXPECT_FALSE(f.tone) << c;
        EXPECT_TRUE(f.idle) << c;
        EXPECT_FALSE(f.fundamentalDbfs) << c;
        EXPECT_FALSE(f.snrDb) << c;
        EXPECT_NEAR(*f.noiseDbfs, db(noise / 0.5), 0.1) << c;
        EXPECT_NEAR(*f.dynamicRangeDb, -db(noise / 0.5), 0.1) << c;
        EXPECT_NEAR(*f.noiseRmsCodes, std::sqrt(noise) * codesPerFullScale,
                    0.012 * std::sqrt(noise) * codesPerFullScale)
            << c;
        // White noise spreads over N/2 bins.
        EXPECT_NEAR(*f.noiseFloorDbfsPerBin, db(noise / 0.5) - db(fftSize / 2.0), 0.1) << c;
        // Its RMS is the noise's (no DC in the signal).
        EXPECT_NEAR(*f.rmsDbfs, db(noise / 0.5), 0.1) << c;
    }
}

TEST(Crosstalk, ToneOnOneChannelLeaksIntoEveryOther) {
    std::vector<bool> driven(8, false);
    driven[3] = true;
    const Analysis a = run({"tone=3:1000:-1", "crosstalk=-100", "noise=-130"}, 1,
                           WindowKind::BlackmanHarris7, driven);
    for (std::size_t from = 0; from < 8; ++from) {
        for (std::size_t to = 0; to < 8; ++to) {
            const CrosstalkCell& c = a.crosstalk[from][to];
            if (from == 3 && to != 3) {
                ASSERT_EQ(c.state, CrosstalkCell::State::Measured) << to;
                EXPECT_NEAR(c.db, -100, 0.1) << to;
            } else {
                EXPECT_EQ(c.state, CrosstalkCell::State::NotApplicable) << from << "->" << to;
            }
        }
    }
    EXPECT_FALSE(a.channels[3].idle);
    for (unsigned c = 0; c < 8; ++c) {
        if (c != 3) {
            // Not driven: the leaked tone is the channel's only component, idle, its noise
            // without it.
            EXPECT_TRUE(a.channels[c].idle) << c;
            EXPECT_NEAR(*a.channels[c].fundamentalDbfs, -101, 0.1) << c;
            EXPECT_FALSE(a.channels[c].snrDb) << c;
            EXPECT_NEAR(*a.channels[c].noiseDbfs, db(std::pow(10.0, -13.0) + quantisation / 0.5),
                        0.1)
                << c;
        }
    }
}

TEST(Crosstalk, WithoutTheDrivenChannelsEveryToneIsMeasured) {
    // Whether a weak tone is leakage or the channel's own cannot be known from the samples:
    // it is measured, and the matrix beside it reads it as crosstalk.
    const Analysis a = run({"tone=3:1000:-1", "crosstalk=-100", "noise=-130"});
    for (unsigned c = 0; c < 8; ++c) {
        if (c != 3) {
            EXPECT_FALSE(a.channels[c].idle) << c;
            ASSERT_TRUE(a.channels[c].snrDb) << c;
            EXPECT_NEAR(*a.channels[c].snrDb, -101 - db(std::pow(10.0, -13.0) + quantisation / 0.5),
                        0.2)
                << c;
            ASSERT_EQ(a.channels[c].notes.size(), 1u) << c;
            EXPECT_NEAR(a.crosstalk[3][c].db, -100, 0.1) << c;
        }
    }
}

TEST(Crosstalk, BelowTheNoiseIsABoundNotAFigure) {
    const Analysis a = run({"tone=0:1000:-1", "crosstalk=-160", "noise=-110"});
    const CrosstalkCell& c = a.crosstalk[0][5];
    EXPECT_EQ(c.state, CrosstalkCell::State::BelowNoise);
    EXPECT_GT(c.db, -160);
}

TEST(Crosstalk, TheSameToneOnEveryChannelIsNotCrosstalk) {
    const Analysis a = run({"tone=*:1000:-6", "crosstalk=-100", "noise=-120"});
    for (const auto& row : a.crosstalk) {
        for (const CrosstalkCell& c : row) {
            EXPECT_EQ(c.state, CrosstalkCell::State::NotApplicable);
        }
    }
    for (const ChannelFigures& f : a.channels) {
        EXPECT_FALSE(f.idle);
        EXPECT_TRUE(f.snrDb);
    }
}

TEST(Channels, EachReadsAsItDoesAlone) {
    // A quiet channel beside a loud tone, the tone beside it, a silent channel (all zeros)
    // beside another tone and the odd channel out must each read bin for bin as alone.
    Settings settings;
    settings.sampleRateHz = sampleRate;
    settings.fftSize = fftSize;
    const auto all = generate({"tone=1:1000:-1", "tone=2:3000:-20", "noise=-130"}, fftSize);
    const std::vector<std::vector<double>> five{all[0], all[1], std::vector<double>(fftSize, 0.0),
                                                all[2], all[3]};
    const Analysis together = analyseChannels(five, settings);
    for (std::size_t c = 0; c < five.size(); ++c) {
        const Analysis alone = analyseChannels({five[c]}, settings);
        const std::vector<double>& expected = alone.spectra[0];
        ASSERT_EQ(together.spectra[c].size(), expected.size());
        double worst = 0;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const double error = std::fabs(together.spectra[c][k] - expected[k]);
            // A bin that is zero alone stays exactly zero.
            worst =
                std::max(worst, expected[k] > 0 ? error / expected[k] : (error > 0 ? 1.0 : 0.0));
        }
        EXPECT_LT(worst, 1e-6) << c;
        EXPECT_EQ(together.channels[c].tone, c == 1 || c == 3) << c;
    }
}

TEST(BadSignals, DamagedSamplesAreLeftOutAndTouchNoOtherChannel) {
    // What a float file can hold: a NaN, an infinity and a huge value on channel 1.
    Settings settings;
    settings.sampleRateHz = sampleRate;
    settings.fftSize = fftSize;
    std::vector<std::vector<double>> channels = generate({"tone=*:1000:-6", "noise=-120"}, fftSize);
    channels.resize(3);
    const Analysis clean = analyseChannels(channels, settings);
    channels[1][10] = std::nan("");
    channels[1][20] = INFINITY;
    channels[1][30] = 1e20;
    const Analysis a = analyseChannels(channels, settings);
    EXPECT_EQ(a.channels[1].unusableSamples, 3u);
    ASSERT_EQ(a.channels[1].notes.size(), 1u);
    ASSERT_TRUE(a.channels[1].fundamentalDbfs);
    EXPECT_NEAR(*a.channels[1].fundamentalDbfs, -6, 0.05);
    EXPECT_NEAR(*a.channels[1].peakDbfs, *clean.channels[1].peakDbfs, 0.01);
    for (const std::size_t c : {std::size_t{0}, std::size_t{2}}) {
        EXPECT_EQ(a.spectra[c], clean.spectra[c]) << c;
        EXPECT_EQ(a.channels[c].snrDb, clean.channels[c].snrDb) << c;
    }
}

TEST(BadSignals, AllZeroChannelHasNoFigures) {
    Settings settings;
    settings.sampleRateHz = sampleRate;
    settings.fftSize = 4096;
    const Analysis a = analyseChannels({std::vector<double>(4096, 0.0)}, settings);
    const ChannelFigures& f = a.channels[0];
    for (const auto& figure :
         {f.dcDbfs, f.rmsDbfs, f.peakDbfs, f.fundamentalHz, f.fundamentalDbfs, f.snrDb, f.thdDb,
          f.thdnDb, f.sinadDb, f.sfdrDb, f.enobBits, f.noiseDbfs, f.noiseRmsCodes,
          f.noiseFloorDbfsPerBin, f.dynamicRangeDb}) {
        EXPECT_FALSE(figure.has_value());
    }
    EXPECT_FALSE(f.tone);
    EXPECT_EQ(f.clippedSamples, 0u);
}

TEST(BadSignals, ClippingToneIsCountedAndStillMeasured) {
    // 2 dB over full scale: the tops of the sine are cut off at the 24-bit range's ends.
    const Analysis a = run({"tone=2:1000:2", "noise=-120"});
    const ChannelFigures& f = a.channels[2];
    EXPECT_GT(f.clippedSamples, 1000u);
    EXPECT_EQ(a.channels[0].clippedSamples, 0u);
    ASSERT_TRUE(f.tone);
    EXPECT_NEAR(*f.peakDbfs, 0, 0.01);
    // Clipping is odd-order distortion: far worse than any converter's.
    ASSERT_TRUE(f.thdDb);
    EXPECT_GT(*f.thdDb, -40);
    EXPECT_TRUE(std::isfinite(*f.enobBits));
}

// --every streams a block's records: its spectra and time-domain sums, added piece by piece,
// must be those of every sample at once to the last bit, wherever the pieces are cut.
TEST(Pieces, SumsAddedPieceByPieceAreThoseOfTheWhole) {
    constexpr std::size_t n = 4096;
    constexpr std::size_t records = 8;
    Settings settings;
    settings.sampleRateHz = sampleRate;
    settings.fftSize = n;
    std::vector<std::vector<double>> channels = generate(
        {"tone=0:1000:-1", "tone=1:1234.5:2", "tone=2:3000:-30", "noise=-120"}, n * records);
    // A silent channel, a noise-only one (no tone: the RMS, the samples' peak to peak), and
    // one with damaged samples in the lanes' every position and in two records.
    channels.resize(6);
    channels[3].assign(n * records, 0.0);
    channels[5] = channels[4];
    channels[5][4097] = std::nan("");
    channels[5][4098] = INFINITY;
    channels[5][4099] = -1e20;
    channels[5][3 * n + 8] = 2e6;
    const SpectrumAnalyser analyser(settings.window, n);
    SpectrumAnalyser::Workspace workspace;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const std::span<const double> x = channels[c];
        const ChannelSpectrum whole = analyser.powerSpectrum(x, workspace);
        const ChannelFigures once =
            measureChannel(static_cast<unsigned>(c), x, whole, settings, analyser.window());
        SpectrumAnalyser::Sums spectrum;
        std::size_t at = 0;
        for (const std::size_t piece : {3, 1, 4}) {
            analyser.add(x.subspan(at * n, piece * n), spectrum, workspace);
            at += piece;
        }
        SampleSums sums(settings.sampleBits);
        at = 0;
        for (const std::size_t piece : {std::size_t{1}, std::size_t{6}, std::size_t{4090},
                                        std::size_t{0}, std::size_t{3}, n * records}) {
            const std::size_t length = std::min(piece, x.size() - at);
            sums.add(x.subspan(at, length));
            at += length;
        }
        ASSERT_EQ(at, x.size());
        const ChannelSpectrum pieces = analyser.finish(std::move(spectrum));
        const ChannelFigures f =
            measureChannel(static_cast<unsigned>(c), sums, pieces, settings, analyser.window());
        SCOPED_TRACE(c);
        EXPECT_EQ(pieces.power, whole.power);
        EXPECT_EQ(pieces.dc, whole.dc);
        EXPECT_EQ(pieces.unusable, whole.unusable);
        EXPECT_EQ(f.rmsDbfs, once.rmsDbfs);
        EXPECT_EQ(f.peakDbfs, once.peakDbfs);
        EXPECT_EQ(f.clippedSamples, once.clippedSamples);
        EXPECT_EQ(f.unusableSamples, once.unusableSamples);
        EXPECT_EQ(f.fundamentalDbfs, once.fundamentalDbfs);
        EXPECT_EQ(f.snrDb, once.snrDb);
        EXPECT_EQ(f.notes, once.notes);
        ASSERT_TRUE(f.noise && once.noise);
        EXPECT_EQ(f.noise->samplesPeakToPeak, once.noise->samplesPeakToPeak);
        EXPECT_EQ(f.noise->samplesCounted, once.noise->samplesCounted);
    }
}

} // namespace
} // namespace analyse
