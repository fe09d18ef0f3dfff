// Throughput of the simulated module's receive stream: FT_Read of N-byte blocks through the
// simulated D2XX functions on the virtual clock, as a recorder pulls the stream at full speed
// (each read waits, in virtual time, for its bytes to arrive). memcpy of the same blocks is the
// yardstick. The run fails if a read comes back short, a byte was lost, or the last block is
// not the ADC's stream.
#include "platform/sim/bench.h"
#include "platform/sim/virtualClock.h"
#include "usb/d2xx.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void memcpyBlock(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> from(block, 0x5A);
    std::vector<std::uint8_t> to(block);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), block);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void readBlock(benchmark::State& state) {
    const auto block = static_cast<std::uint32_t>(state.range(0));
    sim::virtualClock().reset();
    sim::bench().reset();
    FT_HANDLE handle = nullptr;
    char description[] = "UM232H";
    if (FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle) != FT_OK ||
        FT_SetTimeouts(handle, 5000, 1000) != FT_OK) {
        state.SkipWithError("the simulated module did not open");
        return;
    }
    std::vector<std::uint8_t> buffer(block);
    std::uint64_t received = 0;
    for (auto _ : state) {
        std::uint32_t got = 0;
        if (FT_Read(handle, buffer.data(), block, &got) != FT_OK || got != block) {
            state.SkipWithError("a read came back short");
            break;
        }
        received += got;
        benchmark::DoNotOptimize(buffer.data());
    }
    std::vector<std::uint8_t> expected(block);
    sim::bench().adc().writeStream(received - block, block, expected.data());
    if (sim::bench().bytesLost() != 0 || buffer != expected ||
        buffer[block - 1] != sim::Adc::streamByte(received - 1)) {
        state.SkipWithError("the stream read is not the ADC's stream");
    }
    FT_Close(handle);
    state.SetBytesProcessed(static_cast<std::int64_t>(received));
}

void blocks(benchmark::internal::Benchmark* b) {
    b->ArgName("block");
    for (const std::int64_t size : {4096, 65536, 262144, 1048576}) {
        b->Arg(size);
    }
}

} // namespace

BENCHMARK(memcpyBlock)->Name("memcpy")->Apply(blocks);
BENCHMARK(readBlock)->Name("read")->Apply(blocks);

BENCHMARK_MAIN();
