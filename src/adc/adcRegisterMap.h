// The in-memory image of the ADC's control registers. Nothing here talks to the chip: the
// board sends a register over the control port with the value and address it takes from here.
#pragma once

#include <cstdint>

// A register value written bit by bit: bit number bitPosition[k] of value is the register's
// k-th bit. Construction fills the positions and leaves the value alone, so an instance in
// zero-filled static storage starts at 0.
struct BitfieldRegister {
    BitfieldRegister() : bitPosition{0, 1, 2, 3, 4, 5, 6, 7} {}
    // Makes bit bitPosition[k] of value equal to `bit` (1 sets it, 0 clears it).
    void setBit(std::uint8_t k, std::uint8_t bit);

    std::uint8_t value;
    std::uint8_t bitPosition[8];
};

// Addresses and values of registers 1, 2, 3, 4, 6, 8 and 10, in this order and without gaps.
struct AdcRegisterMap {
    std::uint8_t reg1Address;
    BitfieldRegister reg1;
    std::uint8_t reg2Address;
    std::uint8_t reg2Value;
    std::uint8_t reg3Address;
    std::uint8_t reg3Value;
    std::uint8_t reg4Address;
    std::uint8_t reg4Value;
    std::uint8_t reg6Address;
    BitfieldRegister reg6;
    std::uint8_t reg8Address;
    std::uint8_t reg8Value;
    std::uint8_t reg10Address;
    BitfieldRegister reg10;
};

// The one register image of the program, shared by every AdcDevice. All zero (but the bit
// positions) until AdcDevice::initialize loads the defaults.
extern AdcRegisterMap adcRegisters;
