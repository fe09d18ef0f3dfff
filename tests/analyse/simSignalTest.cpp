// The simulated bench's signal: the scenario words reach its ADC, its stream carries the signal
// quantised and clipped to 24 bits, and without the words it carries the test pattern.
#include "platform/sim/bench.h"
#include "platform/sim/scenario.h"
#include "platform/sim/signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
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
    configure(bench, "tone=2:1000:-6,noise=-100,harmonic=3:-60,crosstalk=-80,seed=7", warnings);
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
    Bench bench;
    std::ostringstream warnings;
    configure(bench, "tone=8:1000:-1,tone=1:-5:-1,tone=1:1000,noise=loud,harmonic=1:-90,seed=x",
              warnings);
    EXPECT_EQ(warnings.str(), "adcboard-sim: ignoring ADCBOARD_SIM word 'tone=8:1000:-1'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'tone=1:-5:-1'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'tone=1:1000'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'noise=loud'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'harmonic=1:-90'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'seed=x'\n");
    EXPECT_FALSE(bench.adc().signal().active());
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
