// Speed mode and master-clock divider for a sample rate. The ADC divides its crystal by 4
// (single speed), 2 (double) or 1 (quadruple), then by 64, then by the divider in register 1.
#include "adc/adcDevice.h"
#include "adc/adcRegisterMap.h"

#include <cstdint>
#include <iostream>

namespace {
constexpr double baseDivision = 64.0;
constexpr double matchWindowHz = 5.0;

struct Divider {
    double divisor;
    std::uint8_t bit6, bit4, bit5; // written in this order
};
// Bit 4 doubles, bit 6 multiplies by 1.5, and bit 5 selects 4 whatever bit 4 holds, which is how
// registerOneSampleRateHz reads them back.
constexpr Divider dividers[] = {
    {1.0, 0, 0, 0}, {1.5, 1, 0, 0}, {2.0, 0, 1, 0}, {3.0, 1, 1, 0}, {4.0, 0, 1, 1},
};

struct SpeedMode {
    std::uint32_t crystalDivision;
    const char* prefix;
    std::uint32_t low;  // lowest listed rate, included
    std::uint32_t high; // highest listed rate
    bool highIncluded;
};
// The bands meet without overlapping: a rate of exactly 54000 or 108000 counts for the faster
// mode, so no rate is listed under two modes.
constexpr SpeedMode listedModes[] = {
    {1, "quadruple-speed mode: ", 108000, 216000, true},
    {2, "double-speed mode:    ", 54000, 108000, false},
    {4, "single-speed mode:    ", 2000, 54000, false},
};

template <typename Visit> void forEachListedRate(std::uint32_t crystalFrequency, Visit visit) {
    for (const SpeedMode& mode : listedModes) {
        // Both integer divisions drop fractions, as does the cast to q, so a listed rate lies less
        // than 2 Hz under the exact one, inside matchWindowHz.
        const double x = static_cast<double>(crystalFrequency / 64 / mode.crystalDivision);
        for (const Divider& d : dividers) {
            const auto q = static_cast<std::uint32_t>(x / d.divisor);
            if (q >= mode.low && (q < mode.high || (mode.highIncluded && q == mode.high))) {
                visit(mode, q);
            }
        }
    }
}

void listValidRates(std::uint32_t crystalFrequency) {
    std::cout << "Unknown sampling rate. "
              << "Valid rates with current crystal are:" << std::endl;
    forEachListedRate(crystalFrequency, [](const SpeedMode& mode, std::uint32_t q) {
        std::cout << mode.prefix << q << " Hz" << std::endl;
    });
}
} // namespace

// Fast modes and small divisors come first and the bands are disjoint, so the rates descend: a
// 24576000 Hz crystal gives 192000, 128000, 96000, 64000, 48000, 32000 and 24000.
std::vector<std::uint32_t> reachableSampleRates(std::uint32_t crystalFrequency) {
    std::vector<std::uint32_t> rates;
    forEachListedRate(crystalFrequency,
                      [&](const SpeedMode&, std::uint32_t q) { rates.push_back(q); });
    return rates;
}

double registerOneSampleRateHz(std::uint32_t crystalFrequency, std::uint8_t register1) {
    // Bits 1-0: speed mode (00 single, 01 double, 10 quadruple); bits 5-4 and 6: the divider.
    const unsigned speed = register1 & 0x03u;
    const double crystalDivision = speed == 0 ? 4.0 : speed == 1 ? 2.0 : 1.0;
    // Bit 5 outranks bit 4. With a 24576000 Hz crystal, 0x11 means double speed and divisor 2:
    // 24576000 / 2 / 64 / 2 = 96000 Hz.
    double divisor = (register1 & 0x20u) != 0 ? 4.0 : (register1 & 0x10u) != 0 ? 2.0 : 1.0;
    if ((register1 & 0x40u) != 0) {
        divisor *= 1.5;
    }
    return static_cast<double>(crystalFrequency) / crystalDivision / baseDivision / divisor;
}

void AdcDevice::setSampleRate(std::uint32_t rate) {
    BitfieldRegister& reg1 = adcRegisters.reg1;
    double clock = static_cast<double>(crystalFrequency);
    if (rate > 108000) { // quadruple speed
        reg1.setBit(0, 0);
        reg1.setBit(1, 1);
    } else if (rate > 54000) { // double speed
        reg1.setBit(0, 1);
        reg1.setBit(1, 0);
        clock = clock / 2.0;
    } else { // single speed
        reg1.setBit(0, 0);
        reg1.setBit(1, 0);
        clock = clock / 4.0;
    }

    const double base = clock / baseDivision;
    const double requested = static_cast<double>(rate);
    for (const Divider& d : dividers) {
        const double candidate = base / d.divisor;
        // The match excludes both ends of the window. With a 24576000 Hz crystal, a request for
        // 48000 has base 96000 and matches divisor 2; 44100 falls between 48000 and 32000, matches
        // nothing and ends in the printed list.
        if (candidate - matchWindowHz < requested && requested < candidate + matchWindowHz) {
            reg1.setBit(6, d.bit6);
            reg1.setBit(4, d.bit4);
            reg1.setBit(5, d.bit5);
            return;
        }
    }
    listValidRates(crystalFrequency);
}
