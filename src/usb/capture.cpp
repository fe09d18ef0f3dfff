#include "usb/usbDevice.h"
#include "util/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr std::uint32_t captureSampleCount = 5000;
constexpr std::uint32_t readByteCount = 50;
constexpr std::uint32_t dumpLineCount = 32;
constexpr std::uint32_t afterCapturePauseMs = 2000;
constexpr char dumpFileName[] = "dataBuffer.txt";
} // namespace

void UsbDevice::capture() {
    // Chip select high: the control port is idle while the ADC streams.
    pin3.setAndWrite(1);
    captureSamples(captureSampleCount);
}

// The largest count whose byte ring still has a 32-bit size, and not one more.
static_assert((std::uint64_t{UsbDevice::maxCaptureSamples} + 100) * 64 <= 0xFFFFFFFFu);
static_assert((std::uint64_t{UsbDevice::maxCaptureSamples} + 101) * 64 > 0xFFFFFFFFu);

bool UsbDevice::captureSamples(std::uint32_t sampleCount) {
    if (sampleCount > maxCaptureSamples) {
        std::printf("Did not capture %u samples: one capture holds at most %u; ask for fewer.\n",
                    sampleCount, maxCaptureSamples);
        return false;
    }
    dataBuffer.drop(dataBuffer.count());
    for (std::uint8_t c = 0; c < channelCount; ++c) {
        channelBuffers[c].resize(sampleCount + 5);
    }
    // 64 bit clocks per frame, with room for 100 frames more than asked for.
    dataBuffer.resize((sampleCount + 100) * 64);
    readAndDump(readByteCount);
    return true;
}

void UsbDevice::readAndDump(std::uint32_t byteCount) {
    // The read lands in rxBuffer: never ask for more than it holds.
    if (byteCount > rxBufferSize) {
        byteCount = rxBufferSize;
    }
    // A library that fails (a bad handle, a module that is gone) may leave the count as it
    // was: without this, the previous read's bytes would be taken for new ones.
    bytesReceived = 0;
    ftStatus = FT_Read(ftHandle, rxBuffer, byteCount, &bytesReceived);
    reportStatus("Did not read Rx buffer.");
    if (bytesReceived < byteCount) {
        std::printf("Bytes received is: %u, should have been: %u\n", bytesReceived, byteCount);
    }
    // A library that reports more than it was asked for must not make the copy run past the
    // bytes that were actually placed in rxBuffer.
    dataBuffer.pushMany(rxBuffer, bytesReceived < byteCount ? bytesReceived : byteCount);

    if (std::FILE* file = std::fopen(dumpFileName, "w")) {
        for (std::uint32_t i = 0; i < dumpLineCount; ++i) {
            std::fprintf(file, "dataBuffer[%u] is: %u\n", i, unsigned{dataBuffer.item(i)});
        }
        const bool failed = std::ferror(file) != 0;
        if (std::fclose(file) != 0 || failed) {
            std::printf("Could not write %s: %s\n", dumpFileName, std::strerror(errno));
        }
    } else {
        std::printf("Could not open %s for writing (%s); the captured bytes were not saved.\n",
                    dumpFileName, std::strerror(errno));
    }
    sleepMs(afterCapturePauseMs);
}
