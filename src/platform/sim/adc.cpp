#include "platform/sim/adc.h"

#include <algorithm>

namespace sim {

void Adc::powerOn() {
    // Register 1 holds the clock set-up (0x90: single speed, divider 2); the others power up
    // cleared. The control port starts idle with every line pulled high. The transfer record
    // starts afresh too: it is what this power cycle of the chip received.
    std::fill(std::begin(registers_), std::end(registers_), std::uint8_t{0});
    registers_[1] = powerOnRegister1;
    chipSelect_ = true;
    clock_ = true;
    shift_ = 0;
    bitCount_ = 0;
    transfers_.clear();
}

bool Adc::setLines(bool chipSelect, bool clock, bool data) {
    bool wrote = false;
    if (chipSelect_ && !chipSelect) {
        shift_ = 0;
        bitCount_ = 0;
    }
    // A clock edge counts only while chip select stays low across it: an edge that coincides
    // with chip select changing breaks the chip's set-up or hold time, and the model takes the
    // safe reading that the bit is not clocked in.
    if (!chipSelect_ && !chipSelect && !clock_ && clock) {
        shift_ = (shift_ << 1) | (data ? 1u : 0u);
        ++bitCount_;
    }
    if (!chipSelect_ && chipSelect) {
        // Only a whole 24-bit frame (chip address, register address, value; most significant
        // bit first) is a transfer; the port discards anything shorter or longer unrecorded.
        if (bitCount_ == 24) {
            const std::uint32_t word = shift_ & 0xFFFFFF;
            transfers_.push_back(word);
            if ((word >> 16) == chipAddress) {
                registers_[(word >> 8) & 0x0F] = static_cast<std::uint8_t>(word & 0xFF);
                wrote = true;
            }
        }
        shift_ = 0;
        bitCount_ = 0;
    }
    chipSelect_ = chipSelect;
    clock_ = clock;
    return wrote;
}

std::uint32_t Adc::byteRateHz() const {
    const std::uint8_t r1 = registers_[1];
    // Speed mode: 11 is reserved; the chip runs it as quadruple speed.
    static constexpr std::uint32_t speedDiv[4] = {4, 2, 1, 1};
    // Divider: 10 is reserved; the chip runs it undivided.
    static constexpr std::uint32_t divider[4] = {1, 2, 1, 4};
    // Twice the divider, so that the extra 1.5 of bit 6 stays an integer.
    std::uint32_t divider2 = 2 * divider[(r1 >> 4) & 3];
    if (r1 & 0x40) {
        divider2 = divider2 * 3 / 2;
    }
    return static_cast<std::uint32_t>(std::uint64_t{crystalHz} * 2 /
                                      (std::uint64_t{speedDiv[r1 & 3]} * divider2));
}

std::uint32_t Adc::sample(unsigned channel, std::uint64_t n) {
    // A ramp with a different slope and offset per channel, wrapping in 24 bits: consecutive
    // samples differ, each channel is told apart from its neighbours, and negative values
    // (bit 23 set) come up every few samples. Arithmetic wraps modulo 2^64, which leaves the
    // low 24 bits exact.
    const std::uint64_t value = (channel + 1ull) * 0x02A5A5ull * n + channel * 0x1F0F0Full;
    return static_cast<std::uint32_t>(value & 0xFFFFFF);
}

std::uint8_t Adc::streamByte(std::uint64_t index) {
    const std::uint64_t frame = index / bytesPerFrame;
    const unsigned inFrame = static_cast<unsigned>(index % bytesPerFrame);
    const unsigned half = inFrame / 32; // 0: even channels, frame bit high; 1: odd channels
    const unsigned slot = inFrame % 32;
    unsigned lineBits = 0;
    if (slot < 24) {
        for (unsigned line = 0; line < 4; ++line) {
            const std::uint32_t value = sample(2 * line + half, frame);
            lineBits |= ((value >> (23 - slot)) & 1u) << line;
        }
    }
    const unsigned frameBit = half == 0 ? 1u : 0u;
    const unsigned pattern = static_cast<unsigned>((frame + slot) & 7);
    return static_cast<std::uint8_t>(frameBit | (lineBits << 1) | (pattern << 5));
}

} // namespace sim
