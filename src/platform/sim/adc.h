// The simulated ADC: its serial control port on CBUS lines 1 (data), 2 (clock) and 3 (chip
// select), its register file, and the bytes its serial outputs put on the module, one byte per
// bit clock. When the bytes arrive, and which of them the module keeps, is the receive stream's
// business (stream.h).
#pragma once

#include "platform/sim/signal.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

class Adc {
public:
    static constexpr std::uint8_t chipAddress = 0x9E;
    static constexpr std::uint32_t crystalHz = 25'000'000;
    static constexpr std::uint8_t powerOnRegister1 = 0x90;

    // Bytes of one frame: two half-frames of 32 bit clocks, frame bit 1 (even channels) first.
    static constexpr unsigned bytesPerFrame = 64;
    static constexpr unsigned channels = 8;

    Adc() { powerOn(); }
    void powerOn(); // registers to their power-on values, no transfer in progress

    // The levels on the control port after a bit-bang call. On each rising clock edge while
    // chip select is low one data bit is shifted in; when chip select rises after exactly 24
    // bits whose first byte is the chip address, the register is written. Returns true when a
    // register write completed with this change (the ADC then restarts its output stream).
    bool setLines(bool chipSelect, bool clock, bool data);

    std::uint8_t reg(std::uint8_t address) const { return registers_[address & 0x0F]; }
    // Every 24-bit transfer that ended with chip select rising, in order (bits 23..0 as
    // received), whether or not it was addressed to this chip.
    const std::vector<std::uint32_t>& transfers() const { return transfers_; }
    // Bits received so far in the transfer in progress.
    unsigned bitsInProgress() const { return bitCount_; }

    // Bit clocks (stream bytes) per second and samples per second that register 1 selects:
    // speed mode (bits 1-0: 00 single /4, 01 double /2, 10 quadruple /1) and divider
    // (bits 5-4: 00 /1, 01 /2, 11 /4; bit 6 /1.5).
    std::uint32_t byteRateHz() const;
    std::uint32_t sampleRateHz() const { return byteRateHz() / bytesPerFrame; }

    // The test pattern: 24-bit sample n of channel 0..7 (bits 31..24 zero), a ramp with its own
    // slope and offset on every channel that covers negative values (bit 23 set) too. The ADC
    // outputs it while no signal is set.
    static std::uint32_t sample(unsigned channel, std::uint64_t n);

    // What the bench's generator feeds the inputs (tones, harmonics, noise, crosstalk). It is
    // not the chip's state: a power cycle keeps it.
    void setSignal(Signal signal) { signal_ = std::move(signal); }
    const Signal& signal() const { return signal_; }
    Signal& signal() { return signal_; }
    // Sample n of a channel as the ADC outputs it: the signal quantised to 24 bits at the
    // sample rate register 1 selects when a signal is set, the test pattern otherwise. Every
    // byte of writeStream's output is built from this one function.
    std::uint32_t output(unsigned channel, std::uint64_t n) const;

    // Bytes [first, first + count) of the output stream counted from a frame start, written to
    // `out`: bit 0 the frame bit, bits 1..4 data lines 0..3 (most significant sample bit
    // first, 24 bits, then 8 idle clocks), bits 5..7 other bus lines that carry a pattern the
    // decoder must ignore. Whole frames are built at once, straight into `out`.
    void writeStream(std::uint64_t first, std::size_t count, std::uint8_t* out) const;
    // One byte of the stream of the test pattern, for tests.
    static std::uint8_t streamByte(std::uint64_t index);

private:
    // The 64 bytes of frame `frame`, whose eight samples are `samples`.
    static void encodeFrame(const std::uint32_t* samples, std::uint64_t frame, std::uint8_t* out);
    void frameSamples(std::uint64_t frame, std::uint32_t* samples) const;

    std::uint8_t registers_[16]{};
    bool chipSelect_ = true;
    bool clock_ = true;
    std::uint32_t shift_ = 0;
    unsigned bitCount_ = 0;
    std::vector<std::uint32_t> transfers_;
    Signal signal_;
};

} // namespace sim
