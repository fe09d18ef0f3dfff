// One CBUS bit-bang line of the UM232H, used as an output.
//
// The four lines share one byte, the device's cbusState, in the form FT_SetBitMode takes in
// CBUS bit-bang mode (0x20): bits 4..7 are the directions of lines 0..3 (1 = output), bits
// 0..3 their levels. Setting a pin only edits its bit; writing any pin sends the whole byte, so
// several lines can change together in one library call.
#pragma once

#include <cstdint>

class UsbDevice;

class GpioPin {
public:
    GpioPin(UsbDevice* device, std::uint8_t bitIndex);
    GpioPin(const GpioPin&) = delete;
    GpioPin& operator=(const GpioPin&) = delete;

    // Stores the level (0 low, anything else high) and edits this pin's bit of cbusState.
    void set(std::int32_t newLevel);
    // Sends the whole cbusState to the module, even when nothing changed.
    void write();
    void setAndWrite(std::int32_t newLevel);
    // 1 when the stored level is 0, else 0: the pin's own record, never the line.
    std::int32_t isLow() const;

private:
    UsbDevice* device;      // not owned
    std::int32_t level = 0; // last level given to set()
    std::uint8_t mask;      // this pin's bit of cbusState
    std::uint8_t inverseMask;
};
