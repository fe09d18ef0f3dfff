/*
 * Holds the register image and its single-bit writes, which ignore k above 7.
 */
#include "adc/adcRegisterMap.h"

AdcRegisterMap adcRegisters;

void BitfieldRegister::setBit(std::uint8_t k, std::uint8_t bit) {
    if (k >= 8) {
        return;
    }
    // With default positions, k = 4 gives mask 0x10.
    const auto mask = static_cast<std::uint8_t>(1u << (bitPosition[k] & 7u));
    value = static_cast<std::uint8_t>(bit != 0 ? value | mask : value & ~mask);
}
