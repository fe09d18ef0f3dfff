// The ADC half of the board: its crystal and control-port chip address, and the operations on
// the shared register image.
#pragma once

#include <cstdint>

class AdcDevice {
public:
    AdcDevice() = default;

    // Loads the register addresses and defaults into adcRegisters (register 1 = 0x90).
    void initialize();
    // Chooses speed mode and clock divider for `rate` Hz and writes them into register 1, or
    // lists the rates the crystal allows when none matches.
    void setSampleRate(std::uint32_t rate);
    // Register 4 all clear (0x00) or all set (0xFF) in the image; nothing is sent.
    void setRegister4(bool allClear);

    std::uint8_t getChipAddress() const { return chipAddress; }
    std::uint8_t getRegister1Value() const;
    std::uint8_t getRegister1Address() const;
    std::uint8_t getRegister4Value() const;
    std::uint8_t getRegister4Address() const;

    std::uint32_t crystalFrequency = 25'000'000; // Hz
    std::uint8_t chipAddress = 0x9E;             // first byte of every control-port transfer
};
