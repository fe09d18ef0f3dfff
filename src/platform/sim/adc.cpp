#include "platform/sim/adc.h"

#include <algorithm>
#include <array>
#include <cstring>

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
                // The stream restarts at the rate just set: its first read must not wait for
                // the signal's tables.
                signal_.prepare(static_cast<double>(byteRateHz()) / bytesPerFrame);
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

namespace {

// Byte j (0..7) of spread[x] is bit 7 - j of x: eight bit clocks of one data line, most
// significant bit first, each in bit 0 of its byte.
constexpr std::array<std::uint64_t, 256> spread = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned x = 0; x < 256; ++x) {
        for (unsigned j = 0; j < 8; ++j) {
            table[x] |= std::uint64_t{(x >> (7 - j)) & 1u} << (8 * j);
        }
    }
    return table;
}();

// Bits 5..7 of bit clock `slot` in frame `frame` carry (frame + slot) & 7. Eight consecutive
// slots from a multiple of 8 therefore hold the same pattern for a given frame & 7.
constexpr std::array<std::uint64_t, 8> pattern = [] {
    std::array<std::uint64_t, 8> table{};
    for (unsigned k = 0; k < 8; ++k) {
        for (unsigned j = 0; j < 8; ++j) {
            table[k] |= std::uint64_t{((k + j) & 7u) << 5} << (8 * j);
        }
    }
    return table;
}();

constexpr std::uint64_t frameBitHigh = 0x0101010101010101ull;

void store(std::uint8_t* out, std::uint64_t word) {
    for (unsigned j = 0; j < 8; ++j) {
        out[j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
}

} // namespace

std::uint32_t Adc::output(unsigned channel, std::uint64_t n) const {
    if (!signal_.active()) {
        return sample(channel, n);
    }
    // The exact rate, 24414.0625 Hz by default: a tone's frequency is in Hz of this clock.
    const double rate = static_cast<double>(byteRateHz()) / bytesPerFrame;
    return signal_.code(channel, n, rate);
}

void Adc::frameSamples(std::uint64_t frame, std::uint32_t* samples) const {
    for (unsigned c = 0; c < channels; ++c) {
        samples[c] = output(c, frame);
    }
}

void Adc::encodeFrame(const std::uint32_t* samples, std::uint64_t frame, std::uint8_t* out) {
    const std::uint64_t bus = pattern[frame & 7];
    // Half 0 carries the even channels with the frame bit high, half 1 the odd ones with it
    // low; data line L carries channel 2L + half.
    for (unsigned half = 0; half < 2; ++half) {
        const std::uint64_t fixed = bus | (half == 0 ? frameBitHigh : 0);
        std::uint8_t* halfOut = out + 32 * half;
        for (unsigned group = 0; group < 3; ++group) {
            const unsigned shift = 16 - 8 * group;
            std::uint64_t word = fixed;
            for (unsigned line = 0; line < 4; ++line) {
                word |= spread[(samples[2 * line + half] >> shift) & 0xFF] << (line + 1);
            }
            store(halfOut + 8 * group, word);
        }
        store(halfOut + 24, fixed); // eight idle clocks
    }
}

void Adc::writeStream(std::uint64_t first, std::size_t count, std::uint8_t* out) const {
    std::uint64_t frame = first / bytesPerFrame;
    std::size_t offset = static_cast<std::size_t>(first % bytesPerFrame);
    std::uint32_t samples[channels];
    while (count > 0) {
        frameSamples(frame, samples);
        if (offset == 0 && count >= bytesPerFrame) {
            encodeFrame(samples, frame, out);
            out += bytesPerFrame;
            count -= bytesPerFrame;
        } else {
            std::uint8_t whole[bytesPerFrame];
            encodeFrame(samples, frame, whole);
            const std::size_t n = std::min(count, bytesPerFrame - offset);
            std::memcpy(out, whole + offset, n);
            out += n;
            count -= n;
            offset = 0;
        }
        ++frame;
    }
}

std::uint8_t Adc::streamByte(std::uint64_t index) {
    // Bit by bit, as the lines carry it: slower than writeStream, and written apart from it so
    // that each checks the other.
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
    const unsigned busPattern = static_cast<unsigned>((frame + slot) & 7);
    return static_cast<std::uint8_t>(frameBit | (lineBits << 1) | (busPattern << 5));
}

} // namespace sim
