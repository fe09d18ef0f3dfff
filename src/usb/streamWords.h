// The module's stream read eight bytes at a time: one 64-bit word holds the frame bit (bit 0)
// of eight bytes and eight bits of each data line. The decoder and the recorder's frame cutter
// both work on such words.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace streamWords {

// Bit 0 (the frame bit) of every byte of a word.
inline constexpr std::uint64_t lowBits = 0x0101010101010101;

// Eight bytes as one word, the first byte lowest, on any host.
inline std::uint64_t load8(const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, bytes, sizeof word);
    } else {
        for (unsigned i = 0; i < 8; ++i) {
            word |= std::uint64_t{bytes[i]} << (8 * i);
        }
    }
    return word;
}

} // namespace streamWords
