// The transfer function between channels on the simulated bench's common noise, whose gain and
// delay per input are known exactly: every bin against its true gain and phase, the coherence
// against its truth where independent noise is added, and what is said in place of figures
// that cannot be made.
#include "analyse/transfer.h"
#include "analyse/figures.h"
#include "platform/sim/signal.h"
#include "simSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace analyse {
namespace {

constexpr double sampleRate = 195312.5; // the converter's fastest rate
constexpr std::size_t exactSamples = std::size_t{1} << 20;

std::vector<std::vector<double>> generate(const std::vector<std::string>& words,
                                          std::size_t samples, unsigned channels) {
    return simSamples(words, samples, sampleRate, channels);
}

// The truth of the phase at f of a channel delayed by `ns` against the reference, and the
// distance of a measured phase from it, both wrapped to a half turn.
double phaseError(double measuredDeg, double hz, double ns) {
    return std::remainder(measuredDeg + 360.0 * hz * ns * 1e-9, 360.0);
}

// Each input's gain and delay as the words set them: channel 0 has neither.
struct Input {
    double gainDb;
    double delayNs;
};
const Input inputs[] = {{0, 0},         {-0.5, 20480.5}, // 4.0001 samples late
                        {3, -1234.567}, // early, by a fraction of a sample more than a whole one
                        {0, 0.25},      // a twenty-thousandth of a sample
                        {-12, 5120000}, // 1000 samples: the phase turns 88 degrees from bin to bin
                        {-0.01, 0},     // a gain alone
                        {6, 2560},      // half a sample
                        {0, -5120000}}; // 1000 samples early

class ExactTransfer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<std::string> words = {"common=-26"};
        for (unsigned c = 1; c < 8; ++c) {
            words.push_back("gain=" + std::to_string(c) + ":" + std::to_string(inputs[c].gainDb));
            char delay[64];
            std::snprintf(delay, sizeof delay, "delay=%u:%.6f", c, inputs[c].delayNs);
            words.push_back(delay);
        }
        samples_ = new std::vector<std::vector<double>>(generate(words, exactSamples, 8));
    }
    static void TearDownTestSuite() {
        delete samples_;
        samples_ = nullptr;
    }
    static std::vector<std::vector<double>>* samples_;
};
std::vector<std::vector<double>>* ExactTransfer::samples_ = nullptr;

// The common noise's lines lie on the bins of any power-of-two segment of 4096 samples or more,
// each segment holds whole periods of it, and the rectangular window leaks nothing: each line's
// ratio is the input's gain and delay exactly, against any reference.
TEST_F(ExactTransfer, EveryCoherentBinWithinAHundredthOfTheTruth) {
    struct Case {
        unsigned reference;
        std::size_t segment;
        std::size_t samples; // the first of them: the longer segments are exact on fewer
    };
    for (const Case run : {Case{0, 4096, exactSamples}, Case{2, 4096, exactSamples},
                           Case{6, 16384, exactSamples / 4}, Case{4, 65536, exactSamples / 4}}) {
        std::vector<std::vector<double>> first;
        for (const std::vector<double>& c : *samples_) {
            first.emplace_back(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(run.samples));
        }
        const TransferFunction t = measureTransfer(first, sampleRate, run.reference,
                                                   TransferSettings{run.segment, std::nullopt});
        SCOPED_TRACE("reference " + std::to_string(run.reference) + ", segment " +
                     std::to_string(run.segment));
        EXPECT_EQ(t.segments, 2 * run.samples / run.segment - 1);
        EXPECT_TRUE(t.notes.empty()) << t.notes.front();
        ASSERT_EQ(t.channels.size(), 7u);
        const Input& ref = inputs[run.reference];
        for (const ChannelTransfer& c : t.channels) {
            SCOPED_TRACE("channel " + std::to_string(c.channel));
            ASSERT_NE(c.channel, run.reference);
            const double gain = inputs[c.channel].gainDb - ref.gainDb;
            const double delay = inputs[c.channel].delayNs - ref.delayNs;
            ASSERT_EQ(c.frequencyHz.size(), run.segment / 2 - 1);
            double worstGain = 0;
            double worstPhase = 0;
            std::size_t checked = 0;
            std::size_t lines = 0;
            for (std::size_t k = 0; k < c.frequencyHz.size(); ++k) {
                const double hz = c.frequencyHz[k];
                EXPECT_DOUBLE_EQ(hz, static_cast<double>(k + 1) * sampleRate /
                                         static_cast<double>(run.segment));
                // Only the common noise's lines hold anything: the bins between them are empty.
                const bool line = (k + 1) % (run.segment / 4096) == 0;
                lines += line;
                EXPECT_EQ(c.coherence[k].has_value(), line) << hz;
                if (hz > 0.4 * sampleRate || !c.coherence[k] || *c.coherence[k] <= 0.99) {
                    continue;
                }
                ++checked;
                worstGain = std::max(worstGain, std::fabs(*c.gainDb[k] - gain));
                worstPhase = std::max(worstPhase, std::fabs(phaseError(*c.phaseDeg[k], hz, delay)));
                EXPECT_GT(*c.phaseDeg[k], -180.0);
                EXPECT_LE(*c.phaseDeg[k], 180.0);
            }
            EXPECT_LT(worstGain, 0.01);
            EXPECT_LT(worstPhase, 0.01);
            // Every line of the band is trusted: the common noise stands far above the
            // converter's quantisation in each.
            EXPECT_EQ(checked, 1638u); // the lines up to 0.4 fs: m fs / 4096 for m to 1638
            EXPECT_EQ(c.coherentBins, lines);
            EXPECT_NEAR(*c.meanGainDb, gain, 1e-3);
            EXPECT_LT(*c.gainDeviationDb, 0.01);
            EXPECT_NEAR(*c.delayNs, delay, 0.01); // a five-hundred-thousandth of a sample
            EXPECT_LT(*c.phaseDeviationDeg, 0.01);
        }
    }
}

// Independent noise on every input: the coherence falls to S^2 / ((S + N)^2) per bin (the
// noise scales with each input's gain as the common noise does), and the noise on the reference
// lowers H1's gain by S / (S + N); the phase stays true. The estimates scatter by what K
// segments allow.
TEST(NoisyTransfer, CoherenceAndGainFollowTheirTruth) {
    constexpr std::size_t samples = std::size_t{1} << 19;
    constexpr std::size_t segment = 4096;
    constexpr double commonDbfs = -30;
    for (const double noiseDbfs : {-60.0, -40.0, -30.0, -20.0}) {
        SCOPED_TRACE("noise " + std::to_string(noiseDbfs) + " dBFS");
        const auto x =
            generate({"common=" + std::to_string(commonDbfs), "noise=" + std::to_string(noiseDbfs),
                      "gain=1:-6", "delay=1:3000", "seed=5"},
                     samples, 2);
        const TransferFunction t =
            measureTransfer(x, sampleRate, 0, TransferSettings{segment, std::nullopt});
        ASSERT_EQ(t.channels.size(), 1u);
        const ChannelTransfer& c = t.channels[0];
        // Per bin of the segment: a common line of power sigma^2 / 2047, white noise of
        // sigma_n^2 spread over N/2 bins.
        const double s = 0.5 * std::pow(10.0, commonDbfs / 10) / 2047;
        const double n = 0.5 * std::pow(10.0, noiseDbfs / 10) / (segment / 2);
        const double coherence = s * s / ((s + n) * (s + n));
        const double gain = -6 + 20 * std::log10(s / (s + n));
        // Segments overlapping by half count as about two thirds as many independent ones.
        const double independent = 2.0 / 3.0 * static_cast<double>(t.segments);
        const double spread = std::sqrt(2 * coherence) * (1 - coherence) / std::sqrt(independent);
        const double bias = (1 - coherence) * (1 - coherence) / independent;
        // Below a coherence of 0.1 the phase is nearly uniform, and the gain's estimate has
        // no useful spread to hold it to.
        const bool measurable = coherence > 0.1;
        // Of H's estimate, per bin: the phase's standard deviation in radians; the gain's in dB
        // is 20 / ln 10 = 8.7 times it.
        const double phaseSpread = std::sqrt((1 - coherence) / (2 * independent * coherence));
        double sum = 0;
        double gainSum = 0;
        double worstPhase = 0;
        std::size_t bins = 0;
        for (std::size_t k = 0; k < c.frequencyHz.size(); ++k) {
            if (c.frequencyHz[k] > 0.4 * sampleRate) {
                break;
            }
            ASSERT_TRUE(c.coherence[k] && c.gainDb[k] && c.phaseDeg[k]);
            EXPECT_NEAR(*c.coherence[k], coherence + bias, 1.5 * bias + 6 * spread)
                << c.frequencyHz[k];
            sum += *c.coherence[k];
            gainSum += *c.gainDb[k];
            worstPhase =
                std::max(worstPhase, std::fabs(phaseError(*c.phaseDeg[k], c.frequencyHz[k], 3000)));
            ++bins;
        }
        const double root = std::sqrt(static_cast<double>(bins));
        EXPECT_NEAR(sum / static_cast<double>(bins), coherence + bias,
                    0.5 * bias + 6 * spread / root);
        if (measurable) {
            EXPECT_NEAR(gainSum / static_cast<double>(bins), gain,
                        8.7 * (6 * phaseSpread / root + phaseSpread * phaseSpread));
            EXPECT_LT(worstPhase, 6 * 180 / std::numbers::pi * phaseSpread);
        }
        EXPECT_EQ(c.coherentBins > 0, coherence - 6 * spread > 0.99);
    }
}

// In segments of 8192 samples the common noise's lines fill every other bin; the bins between
// them hold only the independent noise, whose coherence is zero (read as about 1 / K): the
// threshold keeps them out of the summary, and keeps every line in.
TEST(NoisyTransfer, CoherenceFallsBetweenTheLines) {
    constexpr std::size_t samples = std::size_t{1} << 19;
    const auto x = generate({"common=-30", "noise=-60", "delay=1:-7000", "seed=9"}, samples, 2);
    const TransferFunction t =
        measureTransfer(x, sampleRate, 0, TransferSettings{8192, std::nullopt});
    const ChannelTransfer& c = t.channels.at(0);
    const double independent = 2.0 / 3.0 * static_cast<double>(t.segments);
    double between = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < c.coherence.size(); ++k) {
        ASSERT_TRUE(c.coherence[k]);
        if ((k + 1) % 2 == 0) {
            EXPECT_GT(*c.coherence[k], 0.99) << c.frequencyHz[k];
        } else {
            EXPECT_LT(*c.coherence[k], 0.25) << c.frequencyHz[k];
            between += *c.coherence[k];
            ++count;
        }
    }
    between /= static_cast<double>(count);
    EXPECT_GT(between, 0.5 / independent);
    EXPECT_LT(between, 1.5 / independent);
    EXPECT_EQ(c.coherentBins, 2047u);
    // Each line's phase scatters by sqrt((1 - g) / (2 K g)) = 0.0024 rad, the slope through
    // 2047 of them across 98 kHz by about 0.3 ns.
    EXPECT_NEAR(*c.delayNs, -7000, 2.0);
}

TEST(TransferNotes, SaidInPlaceOfFiguresThatCannotBeMade) {
    const auto noise = generate({"noise=-40", "seed=2"}, 16384, 3);
    // No signal common to the channels: the coherence stays low, and the note names them.
    TransferFunction t = measureTransfer(noise, sampleRate, 1, TransferSettings{1024, {}});
    ASSERT_EQ(t.channels.size(), 2u);
    for (const ChannelTransfer& c : t.channels) {
        EXPECT_EQ(c.coherentBins, 0u);
        EXPECT_FALSE(c.meanGainDb);
        EXPECT_FALSE(c.delayNs);
        double mean = 0;
        for (const auto& g : c.coherence) {
            mean += *g;
        }
        EXPECT_LT(mean / static_cast<double>(c.coherence.size()), 0.1);
    }
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_NE(t.notes[0].find("channels 0 and 2 share no signal with reference channel 1"),
              std::string::npos)
        << t.notes[0];

    // One channel: nothing to compare with.
    t = measureTransfer({noise[0]}, sampleRate, 0, TransferSettings{1024, {}});
    EXPECT_TRUE(t.channels.empty());
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_NE(t.notes[0].find("has one"), std::string::npos) << t.notes[0];

    // A segment longer than the samples.
    t = measureTransfer(noise, sampleRate, 0, TransferSettings{32768, {}});
    EXPECT_TRUE(t.channels.empty());
    EXPECT_EQ(t.segments, 0u);
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_NE(t.notes[0].find("longer than the 16384 samples"), std::string::npos) << t.notes[0];

    // One segment: its coherence is 1 whatever the signals.
    t = measureTransfer(noise, sampleRate, 0, TransferSettings{16384, WindowKind::Hann});
    ASSERT_EQ(t.segments, 1u);
    EXPECT_EQ(t.channels[0].coherentBins, 8191u);
    ASSERT_FALSE(t.notes.empty());
    EXPECT_NE(t.notes[0].find("only one segment"), std::string::npos) << t.notes[0];

    // An all-zero channel: no figure, and no NaN, in any bin.
    auto withSilence = noise;
    std::fill(withSilence[2].begin(), withSilence[2].end(), 0.0);
    t = measureTransfer(withSilence, sampleRate, 0, TransferSettings{1024, {}});
    const ChannelTransfer& silent = t.channels[1];
    ASSERT_EQ(silent.channel, 2u);
    EXPECT_TRUE(std::none_of(silent.gainDb.begin(), silent.gainDb.end(),
                             [](const auto& v) { return v.has_value(); }));
    EXPECT_TRUE(std::none_of(silent.coherence.begin(), silent.coherence.end(),
                             [](const auto& v) { return v.has_value(); }));

    EXPECT_THROW(measureTransfer(noise, sampleRate, 3, TransferSettings{1024, {}}),
                 std::invalid_argument);
    EXPECT_THROW(measureTransfer(noise, sampleRate, 0, TransferSettings{1000, {}}),
                 std::invalid_argument);
}

// The default reference is the lowest channel with a tone, or channel 0 when none has one.
TEST(TransferReference, DefaultAndGiven) {
    const auto x = generate({"common=-30", "tone=2:1000:-20", "tone=5:1500:-20"}, 65536, 6);
    Settings settings;
    settings.sampleRateHz = sampleRate;
    settings.transfer = TransferSettings{};
    EXPECT_EQ(analyseChannels(x, settings).transfer->reference, 2u);
    settings.reference = 4;
    const Analysis given = analyseChannels(x, settings);
    ASSERT_TRUE(given.transfer);
    EXPECT_EQ(given.transfer->reference, 4u);
    EXPECT_EQ(given.transfer->channels.size(), 5u);
    const auto quiet = generate({"common=-30"}, 65536, 3);
    settings.reference.reset();
    EXPECT_EQ(analyseChannels(quiet, settings).transfer->reference, 0u);
    settings.transfer.reset();
    EXPECT_FALSE(analyseChannels(quiet, settings).transfer);
}

} // namespace
} // namespace analyse
