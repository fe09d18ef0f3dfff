#include "board/adcBoard.h"

#include "adc/reverseBits.h"
#include "util/clock.h"

namespace {
constexpr std::uint32_t targetSampleRateHz = 24414;
// Half a period of the control-port clock (a 20 Hz clock).
constexpr std::uint32_t halfPeriodMs = 25;
} // namespace

void AdcBoard::initialize() {
    usb.initialize();
    configureAdc(targetSampleRateHz);
}

void AdcBoard::configureAdc(std::uint32_t sampleRateHz) {
    adc.initialize();
    const std::uint8_t reg1Address = adc.getRegister1Address();
    writeRegister(adc.getRegister1Value(), reg1Address);
    adc.setSampleRate(sampleRateHz);
    writeRegister(adc.getRegister1Value(), reg1Address);
}

void AdcBoard::capture() {
    usb.capture();
}

void AdcBoard::writeRegister(std::uint8_t value, std::uint8_t registerAddress) {
    // Each byte is sent from the lowest bit of its reversed form, so it leaves MSB first.
    std::uint8_t chip = reverseBits(adc.getChipAddress());
    std::uint8_t address = reverseBits(registerAddress);
    std::uint8_t data = reverseBits(value);
    GpioPin& dataPin = usb.pin1;
    GpioPin& clockPin = usb.pin2;
    GpioPin& selectPin = usb.pin3;

    // Chip address: chip select falls while the clock is high, then every falling clock edge
    // is followed by its data bit in a call of its own; the ADC samples on the rising edge.
    for (unsigned i = 0; i < 16; ++i) {
        if (i == 0) {
            selectPin.setAndWrite(0);
        }
        clockPin.setAndWrite(clockPin.isLow());
        if (i % 2 == 0) {
            dataPin.setAndWrite(chip & 1);
            chip >>= 1;
        }
        sleepMs(halfPeriodMs);
    }
    // Register address: clock and data change together in one call.
    for (unsigned j = 0; j < 16; ++j) {
        clockPin.set(clockPin.isLow());
        if (clockPin.isLow() != 0) {
            dataPin.set(address & 1);
            address >>= 1;
        }
        dataPin.write();
        sleepMs(halfPeriodMs);
    }
    // Value, then chip select rises with the 25th falling edge and one last rising edge
    // follows with the port deselected.
    for (unsigned k = 0; k < 18; ++k) {
        clockPin.set(clockPin.isLow());
        if (clockPin.isLow() != 0 && k < 16) {
            dataPin.set(data & 1);
            data >>= 1;
        }
        if (k == 16) {
            selectPin.set(1);
        }
        dataPin.write();
        sleepMs(halfPeriodMs);
    }
}

void AdcBoard::applyRegister4(bool allClear) {
    adc.setRegister4(allClear);
    writeRegister(adc.getRegister4Value(), adc.getRegister4Address());
}
