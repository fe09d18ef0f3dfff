// Throughput of the decoder on the simulated ADC's stream: ten million bytes of whole frames
// for eight channels are pushed onto a byte ring in chunks, as reads deliver them, and drained
// by decoder::decodeSamples until fewer than 50 bytes remain; memcpy of the same chunks is the
// yardstick.
//
// Every allocation in this program is counted: the decoding loop must make none.
#include "allocationCount.h"
#include "platform/sim/adc.h"
#include "usb/decoder.h"
#include "usb/usbDevice.h" // the receive buffer's size only: nothing of the device is linked
#include "util/ringBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// 156250 frames: exactly 10,000,000 bytes.
constexpr std::uint32_t frames = 156250;
constexpr std::uint32_t streamBytes = frames * sim::Adc::bytesPerFrame;
// The byte ring as a capture of 5000 samples sizes it.
constexpr std::uint32_t dataRingBytes = (5000 + 100) * 64;

const std::vector<std::uint8_t>& stream() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(streamBytes);
        for (std::uint32_t i = 0; i < streamBytes; ++i) {
            b[i] = sim::Adc::streamByte(i);
        }
        return b;
    }();
    return bytes;
}

struct Rings {
    RingBuffer<std::uint8_t> stream;
    RingBuffer<std::int32_t> channels[decoder::maxChannels];
};

void decode(benchmark::State& state) {
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    const std::vector<std::uint8_t>& bytes = stream();
    static Rings usb;
    usb.stream.resize(dataRingBytes);
    for (auto& ring : usb.channels) {
        ring.resize(5005);
    }
    std::uint64_t halfFrames = 0;
    const std::uint64_t allocationsBefore = allocationCount();
    for (auto _ : state) {
        usb.stream.drop(usb.stream.count());
        for (std::uint32_t at = 0; at < streamBytes; at += chunk) {
            const std::uint32_t n = streamBytes - at < chunk ? streamBytes - at : chunk;
            usb.stream.pushMany(bytes.data() + at, n);
            while (decoder::decodeSamples(usb.stream, usb.channels, decoder::maxChannels)) {
                ++halfFrames;
            }
        }
    }
    const std::uint64_t allocationsDuring = allocationCount() - allocationsBefore;
    // The last half-frame (odd channels) stays in the ring: fewer than 50 bytes.
    if (halfFrames != state.iterations() * (2ull * frames - 1)) {
        state.SkipWithError("wrong number of half-frames decoded");
    }
    for (unsigned c = 0; c < decoder::maxChannels; ++c) {
        auto& ring = usb.channels[c];
        const std::uint64_t last = c % 2 == 0 ? frames - 1 : frames - 2;
        if (static_cast<std::uint32_t>(ring.item(ring.count() - 1)) != sim::Adc::sample(c, last)) {
            state.SkipWithError("decoded samples differ from the simulated ADC's");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * streamBytes);
    state.counters["allocations"] = static_cast<double>(allocationsDuring);
}

void memcpyStream(benchmark::State& state) {
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    const std::vector<std::uint8_t>& bytes = stream();
    std::vector<std::uint8_t> destination(chunk);
    for (auto _ : state) {
        for (std::uint32_t at = 0; at < streamBytes; at += chunk) {
            const std::uint32_t n = streamBytes - at < chunk ? streamBytes - at : chunk;
            std::memcpy(destination.data(), bytes.data() + at, n);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * streamBytes);
}

} // namespace

// Chunks of one 4 KiB read and of the tool's whole receive buffer.
BENCHMARK(memcpyStream)->Name("memcpy")->ArgName("chunk")->Arg(4096)->Arg(UsbDevice::rxBufferSize);
BENCHMARK(decode)
    ->ArgName("chunk")
    ->Arg(4096)
    ->Arg(UsbDevice::rxBufferSize)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
