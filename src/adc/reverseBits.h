#pragma once

#include <cstdint>

// Entry n is n with its four bits in reverse order.
inline constexpr std::uint8_t nibbleReverseTable[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                                        0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};

// The byte whose bit 7 - i is bit i of b. The control port sends a byte from the lowest bit of
// its reversed form upwards, so the byte leaves most significant bit first.
std::uint8_t reverseBits(std::uint8_t b);
