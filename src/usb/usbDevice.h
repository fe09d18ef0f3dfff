// The tool's one connection to the UM232H module: the D2XX handle and the status of the latest
// library call, the four CBUS lines, the staging array that reads land in, and the rings that
// capture and decoding fill.
//
// Library failures are never passed up: each call stores its status in ftStatus, a failure is
// printed with its status, and the sequence goes on.
#pragma once

#include "usb/d2xx.h"
#include "usb/decoder.h"
#include "usb/gpioPin.h"
#include "util/ringBuffer.h"

#include <cstdint>

// The product description that the module is opened by, and that its EEPROM is given.
inline constexpr char moduleDescription[] = "UM232H";

class UsbDevice {
public:
    static constexpr std::uint32_t rxBufferSize = 262144;
    static constexpr std::uint8_t maxChannels = decoder::maxChannels;

    UsbDevice();
    ~UsbDevice();
    // The pins point back to this object: it is never copied or moved.
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    void initialize();
    void open();
    void reset();
    void resetBuffers();
    void purge();
    void close();
    void programEeprom();
    void reportStatus(const char* message) const;

    void setChannelCount(std::uint8_t count);
    std::uint8_t getChannelCount() const { return channelCount; }

    // Capture: chip select high, rings sized for 5000 samples, one read of 50 bytes, the
    // first 32 positions of dataBuffer written to dataBuffer.txt, then a 2000 ms pause.
    void capture();
    // Sizes the rings for `sampleCount` samples and reads one block. A count whose byte ring
    // (64 bytes a frame, 100 frames spare) would not fit in 32 bits is refused: it prints why,
    // changes nothing, reads nothing and returns false.
    bool captureSamples(std::uint32_t sampleCount);
    static constexpr std::uint32_t maxCaptureSamples = 0xFFFFFFFFu / 64 - 100;
    void readAndDump(std::uint32_t byteCount);

    // The decoder (usb/decoder.h) on dataBuffer, the channel rings and the channel count:
    // one sample on every data line for the frame level of the oldest stored byte.
    bool decodeSamples() {
        return decoder::decodeSamples(dataBuffer, channelBuffers, channelCount);
    }
    void skipToFrameEdge(std::int32_t frameLevel, std::uint32_t maxSkip) {
        decoder::skipToFrameEdge(dataBuffer, frameLevel, maxSkip);
    }

    GpioPin pin0; // CBUS line 0: pulsed high for 20 ms during initialize
    GpioPin pin1; // CBUS line 1: control-port data
    GpioPin pin2; // CBUS line 2: control-port clock, idles high
    GpioPin pin3; // CBUS line 3: control-port chip select, active low
    FT_STATUS ftStatus = FT_OK;
    FT_HANDLE ftHandle = nullptr;
    std::uint8_t channelCount = maxChannels;
    std::uint32_t bytesReceived = 0;
    std::uint8_t rxBuffer[rxBufferSize];
    RingBuffer<std::uint8_t> dataBuffer;
    RingBuffer<std::int32_t> channelBuffers[maxChannels];
    std::uint8_t cbusState;
};
