// The stream carries 1.56 million bytes a second at the tool's 24414 Hz and up to 25 million at
// the ADC's fastest setting (quadruple speed, undivided), and a recorder decodes it as it
// arrives. So the decoder reads it eight bytes at a time: one 64-bit word holds eight frame
// bits (bit 0 of each byte) and eight bits of each data line, and finding the frame edge or
// gathering a sample's bits takes a few word operations instead of one step per byte. Its
// speed is measured by bench/decoderBench.cpp.
#include "usb/decoder.h"

#include "usb/streamWords.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <span>

namespace decoder {

namespace {
constexpr std::uint32_t sampleBits = 24;
constexpr unsigned dataLines = 4;
// One look at the oldest bytes covers, in the usual case, the sample, its idle clocks and the
// edge of the next half-frame.
constexpr std::uint32_t windowBytes = 64;
// Long runs at one frame level are scanned in steps of this many bytes.
constexpr std::uint32_t scanBytes = 256;
using streamWords::load8;
using streamWords::lowBits;

// How many bytes from `from` on, short of `end`, carry frame level `level` (0 or 1).
std::uint32_t levelRun(const std::uint8_t* bytes, std::uint32_t from, std::uint32_t end,
                       unsigned level) {
    const std::uint64_t other = level == 0 ? 0 : lowBits;
    std::uint32_t i = from;
    for (; end - i >= 8; i += 8) {
        // Bit 0 of a byte is set here when its frame bit differs from `level`.
        const std::uint64_t changed = (load8(bytes + i) ^ other) & lowBits;
        if (changed != 0) {
            return i + static_cast<std::uint32_t>(std::countr_zero(changed)) / 8 - from;
        }
    }
    while (i < end && (bytes[i] & 1u) == level) {
        ++i;
    }
    return i - from;
}

// A mask of the first n bytes of a word.
std::uint64_t leadingBytes(std::uint32_t n) {
    return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

// Bit 0 of eight bytes as one byte, the first byte in its most significant bit: the multiplier
// moves bit 0 of byte j to bit 63 - j, and no two partial products meet in the top byte.
std::uint32_t gatherBits(std::uint64_t word) {
    return static_cast<std::uint32_t>(((word & lowBits) * 0x8040201008040201) >> 56);
}

void warnLongHalfFrame(std::uint64_t times) {
    for (; times > 0; --times) {
        std::printf("Warning: Over 32 clock cycles seen for one sample!\n");
    }
}
} // namespace

bool decodeSamples(RingBuffer<std::uint8_t>& stream, std::span<RingBuffer<std::int32_t>> channels,
                   unsigned channelCount) {
    const std::uint32_t stored = stream.count();
    if (stored < minimumBytes) {
        return false;
    }
    // Read in place unless the window wraps around the end of the ring's storage.
    const std::uint32_t seen = stored < windowBytes ? stored : windowBytes;
    const std::span<const std::uint8_t> inPlace = stream.contiguousOldest();
    std::uint8_t copy[windowBytes];
    const std::uint8_t* window = inPlace.data();
    if (inPlace.size() < seen) {
        stream.peek(copy, seen);
        window = copy;
    }
    const unsigned phase = window[0] & 1u;

    // Data line k carries channel 2k + 1 - phase; the lines whose channel is below the count
    // are the first `lines` of them.
    unsigned count = channelCount < maxChannels ? channelCount : maxChannels;
    count = count < channels.size() ? count : static_cast<unsigned>(channels.size());
    const unsigned lines = (count + phase) / 2;
    auto lineRing = [&](unsigned k) -> RingBuffer<std::int32_t>& {
        return channels[2 * k + 1 - phase];
    };

    // A channel ring without storage cannot take the sample: leave the stream where it is
    // rather than lose its bits (the channel rings get storage when a capture is prepared).
    for (unsigned k = 0; k < lines; ++k) {
        if (lineRing(k).getCapacity() == 0) {
            return false;
        }
    }

    // A frame clock that changes early cuts the sample short: it keeps the bits it has and the
    // byte with the new level stays in the stream.
    const std::uint32_t bits = levelRun(window, 0, sampleBits, phase);
    std::uint64_t first = load8(window);
    std::uint64_t second = load8(window + 8);
    std::uint64_t third = load8(window + 16);
    if (bits < sampleBits) {
        first &= leadingBytes(bits);
        second &= leadingBytes(bits > 8 ? bits - 8 : 0);
        third &= leadingBytes(bits > 16 ? bits - 16 : 0);
    }
    std::uint32_t samples[dataLines];
    for (unsigned k = 0; k < dataLines; ++k) {
        const unsigned shift = k + 1;
        samples[k] = gatherBits(first >> shift) << 16 | gatherBits(second >> shift) << 8 |
                     gatherBits(third >> shift);
    }
    for (unsigned k = 0; k < lines; ++k) {
        lineRing(k).push(static_cast<std::int32_t>(samples[k]));
    }
    if (bits < sampleBits) {
        stream.drop(bits);
        return true;
    }

    const std::uint32_t idle = levelRun(window, sampleBits, seen, phase);
    if (sampleBits + idle < seen) {
        stream.drop(sampleBits + idle);
        warnLongHalfFrame(idle > idleClocks ? idle - idleClocks : 0);
        return true;
    }
    // The window ended before the frame clock changed.
    stream.drop(sampleBits);
    skipToFrameEdge(stream, static_cast<std::int32_t>(phase), idleClocks);
    return true;
}

void skipToFrameEdge(RingBuffer<std::uint8_t>& stream, std::int32_t frameLevel,
                     std::uint32_t maxSkip) {
    if (frameLevel != 0 && frameLevel != 1) {
        return; // no byte's frame bit has such a level
    }
    const auto level = static_cast<unsigned>(frameLevel);
    std::uint8_t chunk[scanBytes];
    std::uint64_t skipped = 0;
    for (;;) {
        const std::uint32_t stored = stream.count();
        const std::uint32_t seen = stored < scanBytes ? stored : scanBytes;
        if (seen == 0) {
            return;
        }
        stream.peek(chunk, seen);
        const std::uint32_t run = levelRun(chunk, 0, seen, level);
        stream.drop(run);
        // A warning for every byte skipped beyond maxSkip.
        const std::uint64_t quietUntil = skipped > maxSkip ? skipped : maxSkip;
        skipped += run;
        warnLongHalfFrame(skipped > quietUntil ? skipped - quietUntil : 0);
        if (run < seen) {
            return;
        }
    }
}

} // namespace decoder
