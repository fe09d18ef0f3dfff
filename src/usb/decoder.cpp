// The captured stream carries one byte per bit clock: bit 0 the frame clock, bits 1..4 four
// serial data lines. Each data line carries two channels that take turns with the frame clock:
// frame bit 1 carries the even channel (2k), frame bit 0 the odd one (2k + 1). A half-frame is
// 32 bit clocks: a 24-bit sample, most significant bit first, then 8 idle clocks.
#include "usb/usbDevice.h"

#include <cstdio>

namespace {
constexpr std::uint32_t minimumBytes = 50; // more than one whole sample, so its peeks never fail
constexpr std::uint32_t sampleBits = 24;
constexpr std::uint32_t idleClocks = 8;
constexpr unsigned dataLines = 4;
} // namespace

bool UsbDevice::decodeSamples() {
    if (dataBuffer.count() < minimumBytes) {
        return false;
    }
    std::uint8_t byte = 0;
    dataBuffer.peek(&byte, 1);
    const unsigned phase = byte & 1u;

    // A channel ring without storage cannot take the sample: leave the stream where it is
    // rather than lose its bits (the channel rings get storage when a capture is prepared).
    for (unsigned k = 0; k < dataLines; ++k) {
        const unsigned c = 2 * k + 1 - phase;
        if (c < channelCount && channelBuffers[c].getCapacity() == 0) {
            return false;
        }
    }

    std::uint32_t positions[dataLines] = {};
    for (unsigned k = 0; k < dataLines; ++k) {
        const unsigned c = 2 * k + 1 - phase;
        if (c < channelCount) {
            positions[k] = channelBuffers[c].push(0);
        }
    }
    for (std::uint32_t i = 0; i < sampleBits; ++i) {
        dataBuffer.peek(&byte, 1);
        if ((byte & 1u) != phase) {
            return true; // the frame clock changed early: the sample keeps the bits it has
        }
        for (unsigned k = 0; k < dataLines; ++k) {
            const unsigned c = 2 * k + 1 - phase;
            if (c < channelCount) {
                const auto bit = static_cast<std::int32_t>((byte >> (k + 1)) & 1u);
                channelBuffers[c].item(positions[k]) |= bit << (sampleBits - 1 - i);
            }
        }
        dataBuffer.drop(1);
    }
    skipToFrameEdge(static_cast<std::int32_t>(phase), idleClocks);
    return true;
}

void UsbDevice::skipToFrameEdge(std::int32_t frameLevel, std::uint32_t maxSkip) {
    std::uint32_t skipped = 0;
    std::uint8_t byte = 0;
    while (dataBuffer.peek(&byte, 1) && static_cast<std::int32_t>(byte & 1u) == frameLevel) {
        dataBuffer.drop(1);
        ++skipped;
        if (skipped > maxSkip) {
            std::printf("Warning: Over 32 clock cycles seen for one sample!\n");
        }
    }
}
