/*
 * Loads defaults into the register image that all AdcDevice objects share, and reads values and
 * addresses back from it. Until initialize has run, the address getters return 0, because the
 * image starts zeroed.
 */
#include "adc/adcDevice.h"

#include "adc/adcRegisterMap.h"

#include <cstdio>

void AdcDevice::initialize() {
    adcRegisters.reg1Address = 1;
    adcRegisters.reg2Address = 2;
    adcRegisters.reg3Address = 3;
    adcRegisters.reg4Address = 4;
    adcRegisters.reg6Address = 6;
    adcRegisters.reg8Address = 8;
    adcRegisters.reg10Address = 10;

    // Register 1, every bit written: 0x90, single-speed mode with the clock divided by 2.
    BitfieldRegister& reg1 = adcRegisters.reg1;
    // Bits 7 and 4 give 0x80 + 0x10 = 0x90; clearing the other six makes the result independent of
    // what the image held before.
    reg1.setBit(7, 1);
    reg1.setBit(6, 0); // no divide by 1.5
    reg1.setBit(4, 1); // clock divide by 2
    reg1.setBit(5, 0);
    reg1.setBit(2, 0);
    reg1.setBit(3, 0);
    reg1.setBit(0, 0); // speed mode: single
    reg1.setBit(1, 0);

    adcRegisters.reg2Value = 0xFF;
    adcRegisters.reg3Value = 0xFF;
    adcRegisters.reg4Value = 0x00;
    adcRegisters.reg6.value = 0x00;
    adcRegisters.reg8Value = 0x00;
    adcRegisters.reg10.value = 0x00;
    std::printf("Initialized ADC device\n");
}

// Overwrites the whole byte, so a later getRegister4Value returns 0x00 or 0xFF.
void AdcDevice::setRegister4(bool allClear) {
    adcRegisters.reg4Value = allClear ? 0x00 : 0xFF;
}

std::uint8_t AdcDevice::getRegister1Value() const {
    return adcRegisters.reg1.value;
}
std::uint8_t AdcDevice::getRegister1Address() const {
    return adcRegisters.reg1Address;
}
std::uint8_t AdcDevice::getRegister4Value() const {
    return adcRegisters.reg4Value;
}
std::uint8_t AdcDevice::getRegister4Address() const {
    return adcRegisters.reg4Address;
}
