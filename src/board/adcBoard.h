// The board: the ADC's settings joined to the UM232H that drives its control port and brings
// in its data. It owns the fixed sequence of a run and the control-port register write.
#pragma once

#include "adc/adcDevice.h"
#include "usb/usbDevice.h"

#include <cstdint>

class AdcBoard {
public:
    AdcBoard() = default;
    AdcBoard(const AdcBoard&) = delete;
    AdcBoard& operator=(const AdcBoard&) = delete;

    // Sets up the module, loads the ADC's register defaults, sends register 1, selects
    // 24414 Hz and sends register 1 again.
    void initialize();
    // The ADC half of initialize, on a module already set up: register defaults, register 1
    // sent, `sampleRateHz` selected, register 1 sent again.
    void configureAdc(std::uint32_t sampleRateHz);
    // Reads one block from the module and dumps it to dataBuffer.txt.
    void capture();

    // Clocks one register into the ADC over the bit-banged control port: chip address,
    // register address and value, most significant bit first, 25 ms per half clock period.
    void writeRegister(std::uint8_t value, std::uint8_t registerAddress);
    // Sets register 4 all clear or all set in the image and sends it to the ADC.
    void applyRegister4(bool allClear);

    AdcDevice adc;
    UsbDevice usb;
};
