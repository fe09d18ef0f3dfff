// Throughput of the byte ring's block operations against plain memcpy of the same bytes.
//
// Blocks of 50 bytes (one decoder look), 4 KiB and 1 MiB (a large read). The `wrap` argument
// puts every block across the end of the ring's storage, so each copy is split in two.
#include "util/ringBuffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<std::uint8_t> pattern(std::uint32_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return bytes;
}

// A ring of `capacity` items whose oldest item sits in slot `head`, holding `count` items.
void prepare(RingBuffer<std::uint8_t>& ring, std::uint32_t capacity, std::uint32_t head,
             std::uint32_t count) {
    const std::vector<std::uint8_t> filler = pattern(std::max(head, count));
    ring.resize(capacity);
    ring.pushMany(filler.data(), head);
    ring.drop(head);
    ring.pushMany(filler.data(), count);
}

void memcpyBlock(benchmark::State& state) {
    const auto block = static_cast<std::uint32_t>(state.range(0));
    const std::vector<std::uint8_t> source = pattern(block);
    std::vector<std::uint8_t> destination(block);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), block);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * block);
}

void pushMany(benchmark::State& state) {
    const auto block = static_cast<std::uint32_t>(state.range(0));
    const bool wrap = state.range(1) != 0;
    const std::vector<std::uint8_t> source = pattern(block);
    // A full ring of exactly one block keeps writing from slot 0; one slot more moves every
    // following block back by one slot, so all but one in `block` of them wrap.
    RingBuffer<std::uint8_t> ring;
    prepare(ring, block + (wrap ? 1 : 0), 0, 0);
    for (auto _ : state) {
        ring.pushMany(source.data(), block);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * block);
}

void peek(benchmark::State& state) {
    const auto block = static_cast<std::uint32_t>(state.range(0));
    const bool wrap = state.range(1) != 0;
    const std::uint32_t capacity = block + 1;
    RingBuffer<std::uint8_t> ring;
    prepare(ring, capacity, wrap ? capacity - block / 2 : 0, block);
    std::vector<std::uint8_t> destination(block);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring.peek(destination.data(), block));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * block);
}

// A drop copies nothing: it costs the same for any block, and its bytes per second only say
// how little that is. Each iteration empties a ring that holds many blocks; only the drops are
// timed, and the refill (a copy of up to 64 MiB) keeps the iteration count fixed and small.
void drop(benchmark::State& state) {
    const auto block = static_cast<std::uint32_t>(state.range(0));
    const bool wrap = state.range(1) != 0;
    const std::uint32_t blocks =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(4096, (64u << 20) / block));
    const std::uint32_t capacity = blocks * block + (wrap ? 1 : 0);
    const std::vector<std::uint8_t> filler = pattern(capacity);
    RingBuffer<std::uint8_t> ring;
    prepare(ring, capacity, wrap ? capacity / 2 : 0, 0);
    for (auto _ : state) {
        ring.pushMany(filler.data(), capacity);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t b = 0; b < blocks; ++b) {
            benchmark::DoNotOptimize(ring.drop(block));
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blocks * block);
}

} // namespace

BENCHMARK(memcpyBlock)->Name("memcpy")->ArgName("block")->Arg(50)->Arg(4096)->Arg(1 << 20);
BENCHMARK(pushMany)->ArgNames({"block", "wrap"})->ArgsProduct({{50, 4096, 1 << 20}, {0, 1}});
BENCHMARK(peek)->ArgNames({"block", "wrap"})->ArgsProduct({{50, 4096, 1 << 20}, {0, 1}});
BENCHMARK(drop)
    ->ArgNames({"block", "wrap"})
    ->ArgsProduct({{50, 4096, 1 << 20}, {0, 1}})
    ->UseManualTime()
    ->Iterations(50);

BENCHMARK_MAIN();
