/*
 * Keeps one output line's level in the owner's shared cbusState and sends that byte through the
 * owner's handle.
 */
#include "usb/gpioPin.h"

#include "usb/d2xx.h"
#include "usb/usbDevice.h"

#include <cstdio>

// Bit index 2 gives mask 0x04 and inverseMask 0xFB.
GpioPin::GpioPin(UsbDevice* owner, std::uint8_t bitIndex)
    : device(owner), mask(static_cast<std::uint8_t>(1u << bitIndex)),
      inverseMask(static_cast<std::uint8_t>(~(1u << bitIndex))) {}

void GpioPin::set(std::int32_t newLevel) {
    level = newLevel;
    if (level == 0) {
        device->cbusState &= inverseMask;
    } else {
        device->cbusState |= mask;
    }
}

// After a failure cbusState keeps the new levels, so the next write by any pin sends them again.
void GpioPin::write() {
    device->ftStatus = FT_SetBitMode(device->ftHandle, device->cbusState, FT_BITMODE_CBUS_BITBANG);
    if (device->ftStatus != FT_OK) {
        std::printf("GpioPin write had an error. ftStatus is: %d\n",
                    static_cast<int>(device->ftStatus));
    }
}

void GpioPin::setAndWrite(std::int32_t newLevel) {
    set(newLevel);
    write();
}

std::int32_t GpioPin::isLow() const {
    return level == 0 ? 1 : 0;
}
