// Reference model of the stream decoder (usb/decoder.h), written straight from the frame format
// rather than from the decoder's code, byte by byte on the model rings' deques.
//
// The stream: one byte per bit clock, bit 0 the frame clock, bits 1..4 data lines 0..3, bits
// 5..7 other bus lines. While the frame bit is 1, line k carries channel 2k; while it is 0,
// channel 2k + 1. A half-frame is a 24-bit sample, most significant bit first, then idle
// clocks until the frame bit changes.
//
// One decode step:
// - fewer than 50 bytes stored: nothing happens (false);
// - a channel below the channel count that this half-frame carries has no storage: nothing
//   happens (false);
// - otherwise each such channel gets a new sample of 0, and up to 24 bytes that keep the frame
//   level of the first byte are taken into it, most significant bit first; a byte with the
//   other level ends the sample early and stays (true);
// - after a whole sample, every byte that keeps the level is skipped, and each one skipped
//   beyond 8 prints one warning (true).
//
// Shared by the decoder's tests and its fuzz target, with DecoderRings (the decoder's own rings)
// and compareDecoder.
#pragma once

#include "support/ringModel.h"
#include "usb/decoder.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr char overlongWarning[] = "Warning: Over 32 clock cycles seen for one sample!\n";

struct DecoderModel {
    RingModel<std::uint8_t> stream;
    RingModel<std::int32_t> channels[decoder::maxChannels];
    unsigned channelCount = decoder::maxChannels;
    std::uint64_t warnings = 0; // warning lines printed so far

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
            const unsigned channel = channelOf(line, level);
            if (channel < std::min<unsigned>(channelCount, decoder::maxChannels)) {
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
        skipToFrameEdge(static_cast<std::int32_t>(level), 8);
        return true;
    }

    void skipToFrameEdge(std::int32_t level, std::uint32_t maxSkip) {
        const auto& bytes = stream.items();
        std::uint64_t skipped = 0;
        while (!bytes.empty() && static_cast<std::int32_t>(bytes.front() & 1u) == level) {
            stream.drop(1);
            ++skipped;
        }
        warnings += skipped > maxSkip ? skipped - maxSkip : 0;
    }

    static unsigned channelOf(unsigned line, unsigned level) {
        return level == 1 ? 2 * line : 2 * line + 1;
    }
};

// The rings the decoder works on, as a capture or a recorder holds them.
struct DecoderRings {
    RingBuffer<std::uint8_t> stream;
    RingBuffer<std::int32_t> channels[decoder::maxChannels];
    unsigned channelCount = decoder::maxChannels;

    bool decode() { return decoder::decodeSamples(stream, channels, channelCount); }
};

// Compares the decoder's rings with the model. Counts and capacities always; with `everything`
// all items and every slot that item(i) reaches (ringModel.h), otherwise only the newest sample
// of each channel. A decode call changes nothing but the newest sample and the oldest bytes and
// samples it discards, so checking the newest after each call and everything now and then
// misses no difference.
inline std::string compareDecoder(DecoderRings& rings, const DecoderModel& model, bool everything) {
    std::ostringstream why;
    if (everything) {
        if (std::string diff = compareRing(rings.stream, model.stream); !diff.empty()) {
            return "stream: " + diff;
        }
    } else if (rings.stream.count() != model.stream.count()) {
        why << "stream holds " << rings.stream.count() << " bytes, model " << model.stream.count();
        return why.str();
    }
    for (unsigned c = 0; c < decoder::maxChannels; ++c) {
        auto& ring = rings.channels[c];
        const auto& want = model.channels[c];
        if (everything) {
            if (std::string diff = compareRing(ring, want); !diff.empty()) {
                why << "channel " << c << ": " << diff;
                return why.str();
            }
            continue;
        }
        if (ring.getCapacity() != want.capacity() || ring.count() != want.count()) {
            why << "channel " << c << " capacity/count " << ring.getCapacity() << "/"
                << ring.count() << ", model " << want.capacity() << "/" << want.count();
            return why.str();
        }
        if (want.count() != 0 && ring.item(want.count() - 1) != want.items().back()) {
            why << "channel " << c << " newest sample is " << ring.item(want.count() - 1)
                << ", model " << want.items().back();
            return why.str();
        }
    }
    return {};
}

} // namespace testsupport
