/*
 * Reverses a byte through two nibble lookups: 0x12 becomes 0x48.
 */
#include "adc/reverseBits.h"

std::uint8_t reverseBits(std::uint8_t b) {
    return static_cast<std::uint8_t>(nibbleReverseTable[b & 0x0F] << 4 |
                                     nibbleReverseTable[b >> 4]);
}
