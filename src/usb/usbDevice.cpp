#include "usb/usbDevice.h"

#include "util/clock.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr std::uint32_t readTimeoutMs = 5000;
constexpr std::uint32_t writeTimeoutMs = 1000;
constexpr std::uint32_t startLevelPauseMs = 20;
constexpr std::uint32_t initialDataBufferSize = 265000;
} // namespace

UsbDevice::UsbDevice() : pin0(this, 0), pin1(this, 1), pin2(this, 2), pin3(this, 3) {
    std::memset(rxBuffer, 0, sizeof rxBuffer);
    // All four lines outputs, all low.
    cbusState = 0xF0;
    dataBuffer.resize(initialDataBufferSize);
}

UsbDevice::~UsbDevice() {
    close();
}

void UsbDevice::reportStatus(const char* message) const {
    if (ftStatus != FT_OK) {
        std::printf("%s", message);
        std::printf("\nftStatus is: %d\n", static_cast<int>(ftStatus));
    }
}

void UsbDevice::open() {
    // The library only reads the description.
    ftStatus = FT_OpenEx(const_cast<char*>(moduleDescription), FT_OPEN_BY_DESCRIPTION, &ftHandle);
    reportStatus("Did not open UM232H device.");
    std::printf("Opened device\n");
}

void UsbDevice::reset() {
    ftStatus = FT_SetBitMode(ftHandle, 0x00, FT_BITMODE_RESET);
    reportStatus("Did not reset UM232H device.");
    ftStatus = FT_SetTimeouts(ftHandle, readTimeoutMs, writeTimeoutMs);
    reportStatus("Did not set timeouts properly.");
    std::printf("Reset device\n");
}

void UsbDevice::purge() {
    ftStatus = FT_Purge(ftHandle, FT_PURGE_RX | FT_PURGE_TX);
    reportStatus("Did not clear Tx and Rx buffers.");
}

void UsbDevice::close() {
    ftStatus = FT_Close(ftHandle);
    reportStatus("Did not close UM232H device.");
    std::printf("Closed device\n");
}

void UsbDevice::resetBuffers() {
    dataBuffer.drop(dataBuffer.count());
    for (std::uint8_t c = 0; c < channelCount; ++c) {
        channelBuffers[c].resize(0);
    }
    purge();
}

void UsbDevice::initialize() {
    open();
    reset();
    resetBuffers();
    programEeprom();
    driveStartLevels();
}

void UsbDevice::driveStartLevels() {
    // Line 0 high, control-port data low and clock high (it idles high); chip select low goes
    // out with them in one write.
    pin0.set(1);
    pin1.set(0);
    pin2.set(1);
    pin3.setAndWrite(0);
    sleepMs(startLevelPauseMs);
    pin0.setAndWrite(0);
    sleepMs(startLevelPauseMs);
    std::printf("Initialized USB device\n");
}

void UsbDevice::setChannelCount(std::uint8_t count) {
    // There are eight channel rings; a larger count would index past them.
    channelCount = count > maxChannels ? maxChannels : count;
}
