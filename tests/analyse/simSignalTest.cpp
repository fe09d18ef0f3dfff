// The simulated bench's signal: the scenario words reach its ADC, its stream carries the signal
// quantised and clipped to 24 bits, and without the words it carries the test pattern.
#include "platform/sim/bench.h"
#include "platform/sim/scenario.h"
#include "platform/sim/signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr double defaultRate = 24414.0625; // 1.5625 MHz bit clock / 64, as the tool sets it

// Clocks a register write into the ADC's control port, as the tool's bit-banging does.
void writeRegister(Adc& adc, std::uint8_t address, std::uint8_t value) {
    const std::uint32_t word = std::uint32_t{Adc::chipAddress} << 16 | address << 8 | value;
    adc.setLines(false, true, false);
    for (int i = 23; i >= 0; --i) {
        const bool bit = (word >> i) & 1;
        adc.setLines(false, false, bit);
        adc.setLines(false, true, bit);
    }
    adc.setLines(true, true, false);
}

// Sample `n` of channel `c` read back from the bit lines of a stream that starts at a frame.
std::uint32_t decoded(const std::vector<std::uint8_t>& stream, unsigned c, std::uint64_t n) {
    const std::size_t base = n * Adc::bytesPerFrame + 32 * (c % 2);
    std::uint32_t value = 0;
    for (unsigned slot = 0; slot < 24; ++slot) {
        value = (value << 1) | ((stream[base + slot] >> (1 + c / 2)) & 1u);
    }
    return value;
}

std::vector<std::uint8_t> stream(const Adc& adc, std::uint64_t frames) {
    std::vector<std::uint8_t> bytes(frames * Adc::bytesPerFrame);
    adc.writeStream(0, bytes.size(), bytes.data());
    return bytes;
}

TEST(SimSignal, ScenarioWordsSetWhatTheAdcStreams) {
    Bench bench;
    std::ostringstream warnings;
    configure(bench,
              "tone=2:1000:-6,noise=-100,harmonic=3:-60,crosstalk=-80,seed=7,gain=3:-0.5,"
              "delay=5:3000,offset=6:-40:-,poly=2:-50,common=-60,pink=-120",
              warnings);
    EXPECT_EQ(warnings.str(), "");
    writeRegister(bench.adc(), 1, 0xB0); // single speed, divide by 4: 24414.0625 Hz
    const Signal& signal = bench.adc().signal();
    ASSERT_TRUE(signal.active());
    ASSERT_EQ(signal.tones().size(), 1u);
    EXPECT_EQ(signal.tones()[0].channel, 2u);
    EXPECT_EQ(signal.crosstalkDb(), -80);

    const auto bytes = stream(bench.adc(), 300);
    for (unsigned c = 0; c < Adc::channels; ++c) {
        for (std::uint64_t n = 0; n < 300; ++n) {
            ASSERT_EQ(decoded(bytes, c, n), signal.code(c, n, defaultRate)) << c << " " << n;
        }
    }
    // Channel 2 carries the -6 dBFS tone: about half of full scale at its peaks.
    std::int32_t peak = 0;
    for (std::uint64_t n = 0; n < 300; ++n) {
        peak = std::max(peak, signal.signedCode(2, n, defaultRate));
    }
    EXPECT_NEAR(peak, 0.501 * Signal::codesPerFullScale, 0.01 * Signal::codesPerFullScale);

    // A fresh bench forgets the generator: the test pattern again.
    bench.reset();
    const auto ramps = stream(bench.adc(), 4);
    for (std::size_t i = 0; i < ramps.size(); ++i) {
        ASSERT_EQ(ramps[i], Adc::streamByte(i)) << i;
    }
}

TEST(SimSignal, MalformedWordsAreReportedAndChangeNothing) {
    const char* const malformed[] = {
        "tone=8:1000:-1",   "tone=1:-5:-1", "tone=1:1000",     "noise=loud",
        "harmonic=1:-90",   "seed=x",       "gain=8:-1",       "gain=1",
        "gain=1:-1:2",      "gain=a:3",     "gain=1:x",        "delay=-1:5",
        "delay=1:",         "delay=1:5ns",  "offset=1",        "offset=1:-20:minus",
        "offset=1:-20:-:-", "offset=9:-20", "offset=*:loud:-", "poly=1:-60",
        "poly=2",           "poly=x:-60",   "poly=65:-60",     "common=",
        "common=-20:1",     "pink=quiet",   "pink=nan",
    };
    for (const char* word : malformed) {
        SCOPED_TRACE(word);
        Bench bench;
        std::ostringstream warnings;
        configure(bench, word, warnings);
        EXPECT_EQ(warnings.str(),
                  std::string("adcboard-sim: ignoring ADCBOARD_SIM word '") + word + "'\n");
        EXPECT_FALSE(bench.adc().signal().active());
        EXPECT_EQ(bench.adc().output(3, 5), Adc::sample(3, 5));
    }
}

TEST(SimSignal, InputWordsGiveTheSameSamplesInAnyOrderAndFollowTheSeed) {
    const char* const words[] = {"common=-30",     "pink=-100",  "delay=2:1234.5",  "gain=2:-3",
                                 "offset=4:-50:-", "poly=3:-70", "tone=*:1000:-10", "noise=-120"};
    Signal a;
    Signal b;
    for (const char* word : words) {
        ASSERT_TRUE(a.applyWord(word)) << word;
    }
    // The same words in the opposite order (the seed and the delays after the noise that
    // depends on them) and the samples asked for backwards, channel by channel.
    for (auto w = std::rbegin(words); w != std::rend(words); ++w) {
        ASSERT_TRUE(b.applyWord(*w)) << *w;
    }
    std::vector<std::int32_t> forwards;
    for (std::uint64_t n = 0; n < 9000; ++n) {
        for (unsigned c = 0; c < Signal::channels; ++c) {
            forwards.push_back(a.signedCode(c, n, defaultRate));
        }
    }
    for (unsigned c = 0; c < Signal::channels; ++c) {
        for (std::uint64_t n = 9000; n-- > 0;) {
            ASSERT_EQ(b.signedCode(c, n, defaultRate), forwards[n * Signal::channels + c])
                << c << " " << n;
        }
    }
    // Another seed, other common and 1/f noise; a rate in between rebuilds nothing wrongly.
    Signal common;
    Signal pink;
    ASSERT_TRUE(common.applyWord("common=-30") && pink.applyWord("pink=-100"));
    Signal common2 = common;
    Signal pink2 = pink;
    ASSERT_TRUE(common2.applyWord("seed=2") && pink2.applyWord("seed=2"));
    int differ = 0;
    for (std::uint64_t n = 0; n < 100; ++n) {
        const double before = common.value(1, n, defaultRate);
        EXPECT_NE(common.value(1, n, 2 * defaultRate), 0.0);
        EXPECT_EQ(common.value(1, n, defaultRate), before);
        differ += common.value(1, n, defaultRate) != common2.value(1, n, defaultRate);
        differ += pink.value(1, n, defaultRate) != pink2.value(1, n, defaultRate);
        differ += pink.value(1, n, defaultRate) != pink.value(2, n, defaultRate);
    }
    EXPECT_EQ(differ, 300);
}

TEST(SimSignal, ADelayedToneIsTheSineAtTheDelayedTime) {
    struct Case {
        unsigned channel;
        double hz;
        double delayNs;
        double rate;
    };
    const Case cases[] = {
        {1, 1000, 12.5, defaultRate},     {2, 7777.7, -700, defaultRate},
        {3, 12000, 20480.5, defaultRate}, {4, 50, -1.23456e6, defaultRate},
        {5, 90000, 3.3, 8 * defaultRate}, {6, 1000, 1e9, 2 * defaultRate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.channel << " " << c.hz << " Hz " << c.delayNs << " ns at " << c.rate);
        Signal signal;
        std::ostringstream words;
        words.precision(17);
        words << "tone=" << c.channel << ":" << c.hz << ":0";
        ASSERT_TRUE(signal.applyWord(words.str()));
        words.str("");
        words << "delay=" << c.channel << ":" << c.delayNs;
        ASSERT_TRUE(signal.applyWord(words.str()));
        for (const std::uint64_t n : {0ull, 1ull, 17ull, 123457ull}) {
            const long double t = static_cast<long double>(n) / c.rate - c.delayNs * 1e-9L;
            const long double turns = std::fmod(c.hz * t, 1.0L);
            const double expected =
                static_cast<double>(std::sin(2 * std::numbers::pi_v<long double> * turns));
            EXPECT_NEAR(signal.value(c.channel, n, c.rate), expected, 1e-10) << n;
        }
    }
}

TEST(SimSignal, QuantisedClippedSeededAndAtTheAdcsRate) {
    Signal loud;
    ASSERT_TRUE(loud.applyWord("tone=*:1000:6")); // twice full scale
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    for (std::uint64_t n = 0; n < 100; ++n) {
        lo = std::min(lo, loud.signedCode(0, n, defaultRate));
        hi = std::max(hi, loud.signedCode(0, n, defaultRate));
        EXPECT_EQ(loud.code(5, n, defaultRate),
                  static_cast<std::uint32_t>(loud.signedCode(5, n, defaultRate)) & 0xFFFFFF);
    }
    EXPECT_EQ(lo, -8388608);
    EXPECT_EQ(hi, 8388607);

    Signal a;
    Signal b;
    Signal c;
    for (Signal* s : {&a, &b, &c}) {
        ASSERT_TRUE(s->applyWord("noise=-60"));
    }
    ASSERT_TRUE(c.applyWord("seed=2"));
    int differ = 0;
    for (std::uint64_t n = 0; n < 100; ++n) {
        EXPECT_EQ(a.signedCode(3, n, defaultRate), b.signedCode(3, n, defaultRate));
        differ += a.signedCode(3, n, defaultRate) != c.signedCode(3, n, defaultRate);
        differ += a.signedCode(3, n, defaultRate) != a.signedCode(4, n, defaultRate);
        // Rounded to the nearest code.
        EXPECT_EQ(a.signedCode(3, n, defaultRate),
                  std::lround(a.value(3, n, defaultRate) * Signal::codesPerFullScale));
    }
    EXPECT_GT(differ, 190);

    // A tone's frequency is in Hz of the rate register 1 selects: a quarter of 24414.0625 Hz
    // once the tool has set it, an eighth of the 48828.125 Hz the chip powers up with.
    Bench bench;
    std::ostringstream warnings;
    configure(bench, "tone=0:6103.515625:0", warnings);
    Adc& adc = bench.adc();
    ASSERT_DOUBLE_EQ(adc.byteRateHz() / 64.0, 2 * defaultRate);
    EXPECT_EQ(adc.output(0, 2), 0x7FFFFFu); // sin(pi/2) at full scale: the top code
    writeRegister(adc, 1, 0xB0);
    ASSERT_DOUBLE_EQ(adc.byteRateHz() / 64.0, defaultRate);
    EXPECT_EQ(adc.output(0, 1), 0x7FFFFFu);
    EXPECT_EQ(adc.output(0, 2), 0u);
    EXPECT_EQ(adc.output(0, 3), 0x800000u); // -full scale is a code of its own: -2^23
}

} // namespace
} // namespace sim
