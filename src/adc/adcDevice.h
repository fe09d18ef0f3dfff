// The ADC half of the board: its crystal and control-port chip address, and the operations on
// the shared register image.
#pragma once

#include <cstdint>
#include <vector>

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

// The rates setSampleRate can select with this crystal, as its listing gives them, highest
// first.
std::vector<std::uint32_t> reachableSampleRates(std::uint32_t crystalFrequency);
// The exact sample rate that a register 1 value selects: crystal / speed-mode division / 64 /
// divider (24414.0625 Hz for 0xB0 with the 25 MHz crystal).
double registerOneSampleRateHz(std::uint32_t crystalFrequency, std::uint8_t register1);
