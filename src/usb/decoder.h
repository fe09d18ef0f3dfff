// The decoder of the ADC's serial output as the module delivers it: one byte per bit clock,
// bit 0 the frame clock, bits 1..4 four serial data lines, bits 5..7 other bus lines that the
// decoder ignores. Each data line carries two channels that take turns with the frame clock:
// while the frame bit is 1, line k carries channel 2k; while it is 0, channel 2k + 1. A
// half-frame is 32 bit clocks: a 24-bit sample, most significant bit first, then 8 idle clocks.
//
// The decoder works on rings the caller owns: the byte ring the reads are pushed onto and one
// sample ring per channel. It keeps no state of its own between calls, allocates nothing, and
// needs neither the module nor a clock, so a capture, a continuous recorder or a test can call
// it the same way:
//
//     while (decoder::decodeSamples(bytes, channelRings, channelCount)) {
//     }
//
// Overlong half-frames are reported on standard output, one line per extra bit clock:
// "Warning: Over 32 clock cycles seen for one sample!".
#pragma once

#include "util/ringBuffer.h"

#include <cstdint>
#include <span>

namespace decoder {

// Channels the stream carries: two on each of the four data lines.
inline constexpr unsigned maxChannels = 8;
// A call needs more than one whole sample stored, so that it never stops part-way.
inline constexpr std::uint32_t minimumBytes = 50;
// Bit clocks of a half-frame after its sample; more than this many are warned about.
inline constexpr std::uint32_t idleClocks = 8;

// Decodes one half-frame from the oldest bytes of `stream`: the frame level of the oldest byte
// says which channels it carries, and each of those below `channelCount` (at most
// channels.size() and 8 are used) gets one new sample on its ring. Channel c's ring is
// channels[c].
//
// - Fewer than minimumBytes stored, or a ring that should get a sample has no storage (capacity
//   0): returns false and changes nothing.
// - A frame bit that changes within the 24 sample bits ends the sample early: it keeps the bits
//   it has (the rest 0), and the byte with the new level stays in the stream.
// - After a whole sample every byte up to the next frame edge is consumed; each one beyond 8
//   idle clocks prints one warning.
//
// A full channel ring loses its oldest sample. Bytes of the channels at or above the count
// are consumed all the same.
bool decodeSamples(RingBuffer<std::uint8_t>& stream, std::span<RingBuffer<std::int32_t>> channels,
                   unsigned channelCount);

// Drops the oldest bytes of `stream` while their frame bit equals `frameLevel` (0 or 1; any
// other level drops nothing), printing one warning for each byte dropped beyond `maxSkip`.
void skipToFrameEdge(RingBuffer<std::uint8_t>& stream, std::int32_t frameLevel,
                     std::uint32_t maxSkip);

} // namespace decoder
