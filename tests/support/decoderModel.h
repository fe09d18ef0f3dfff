// Reference model of UsbDevice::decodeSamples, written straight from the frame format rather
// than from the tool's code, byte by byte on the model rings' deques.
//
// The stream: one byte per bit clock, bit 0 the frame clock, bits 1..4 data lines 0..3, bits
// 5..7 other bus lines. While the frame bit is 1, line k carries channel 2k; while it is 0,
// channel 2k + 1. A half-frame is a 24-bit sample, most significant bit first, then idle
// clocks until the frame bit changes.
//
// One decode step, as the tool does it:
// - fewer than 50 bytes stored: nothing happens (false);
// - a channel below the channel count that this half-frame carries has no storage: nothing
//   happens (false);
// - otherwise each such channel gets a new sample of 0, and up to 24 bytes that keep the frame
//   level of the first byte are taken into it, most significant bit first; a byte with the
//   other level ends the sample early and stays (true);
// - after a whole sample, every byte that keeps the level is skipped, and each one skipped
//   beyond 8 prints one warning (true).
//
// Shared by the property tests and the fuzz target.
#pragma once

#include "support/ringModel.h"
#include "usb/usbDevice.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr char overlongWarning[] = "Warning: Over 32 clock cycles seen for one sample!\n";

struct DecoderModel {
    RingModel<std::uint8_t> stream;
    RingModel<std::int32_t> channels[UsbDevice::maxChannels];
    unsigned channelCount = UsbDevice::maxChannels;
    std::uint64_t warnings = 0;

    void setChannelCount(unsigned count) {
        channelCount = std::min<unsigned>(count, UsbDevice::maxChannels);
    }

    void store(const std::vector<std::uint8_t>& bytes) {
        for (const std::uint8_t b : bytes) {
            stream.push(b);
        }
    }

    bool decode() {
        const auto& bytes = stream.items();
        if (bytes.size() < 50) {
            return false;
        }
        const unsigned level = bytes.front() & 1u;
        std::vector<unsigned> lines; // data lines whose channel this half-frame fills
        for (unsigned line = 0; line < 4; ++line) {
            const unsigned channel = level == 1 ? 2 * line : 2 * line + 1;
            if (channel < channelCount) {
                if (channels[channel].capacity() == 0) {
                    return false;
                }
                lines.push_back(line);
            }
        }
        for (const unsigned line : lines) {
            channels[channelOf(line, level)].push(0);
        }
        for (unsigned bit = 0; bit < 24; ++bit) {
            const std::uint8_t b = bytes.front();
            if ((b & 1u) != level) {
                return true;
            }
            for (const unsigned line : lines) {
                auto& ring = channels[channelOf(line, level)];
                const std::uint32_t newest = ring.count() - 1;
                const std::int32_t value = ring.slot(newest);
                const std::int32_t dataBit = (b >> (line + 1)) & 1;
                ring.write(newest, value | dataBit << (23 - bit));
            }
            stream.drop(1);
        }
        std::uint64_t skipped = 0;
        while (!bytes.empty() && (bytes.front() & 1u) == level) {
            stream.drop(1);
            ++skipped;
        }
        warnings += skipped > 8 ? skipped - 8 : 0;
        return true;
    }

    static unsigned channelOf(unsigned line, unsigned level) {
        return level == 1 ? 2 * line : 2 * line + 1;
    }
};

// Compares the device's rings with the model. Counts and capacities always; all the contents
// only when `everything` is set, otherwise the newest sample of each channel. A decode call
// changes nothing but the newest sample and the oldest bytes and samples it discards, so
// checking the newest after each call and everything now and then misses no difference.
inline std::string compareDecoder(UsbDevice& device, const DecoderModel& model, bool everything) {
    std::ostringstream why;
    if (device.channelCount != model.channelCount) {
        why << "channel count " << +device.channelCount << ", model " << model.channelCount;
        return why.str();
    }
    if (device.dataBuffer.count() != model.stream.count()) {
        why << "stream holds " << device.dataBuffer.count() << " bytes, model "
            << model.stream.count();
        return why.str();
    }
    if (everything) {
        std::vector<std::uint8_t> bytes(model.stream.count());
        device.dataBuffer.peek(bytes.data(), model.stream.count());
        if (!std::equal(bytes.begin(), bytes.end(), model.stream.items().begin())) {
            return "stream contents differ from the model";
        }
    }
    for (unsigned c = 0; c < UsbDevice::maxChannels; ++c) {
        auto& ring = device.channelBuffers[c];
        const auto& want = model.channels[c];
        if (ring.getCapacity() != want.capacity() || ring.count() != want.count()) {
            why << "channel " << c << " capacity/count " << ring.getCapacity() << "/"
                << ring.count() << ", model " << want.capacity() << "/" << want.count();
            return why.str();
        }
        const std::uint32_t from = everything || want.count() == 0 ? 0 : want.count() - 1;
        for (std::uint32_t i = from; i < want.count(); ++i) {
            if (ring.item(i) != want.items()[i]) {
                why << "channel " << c << " sample " << i << " is " << ring.item(i) << ", model "
                    << want.items()[i];
                return why.str();
            }
        }
    }
    return {};
}

} // namespace testsupport
