// Throughput of the whole recorder: the simulated module streaming at full speed on the virtual
// clock, the reader thread's reads into the host ring, the writer thread cutting frames,
// decoding and writing a WAV file. Each iteration records 20 s of eight channels at 24414 Hz
// (31.25 MB of stream) through record::recordToFile, exactly as adcboard-record-sim does
// (the control-port pauses cost nothing on the virtual clock). memcpy of the same bytes in
// 64 KiB blocks, the recorder's read size, is the yardstick.
#include "platform/sim/bench.h"
#include "platform/sim/virtualClock.h"
#include "record/recorder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr double seconds = 20;
constexpr std::int64_t streamBytes = static_cast<std::int64_t>(seconds * 1'562'500);

void memcpyBlocks(benchmark::State& state) {
    constexpr std::size_t block = 65536;
    std::vector<std::uint8_t> from(block * 16, 0x5A);
    std::vector<std::uint8_t> to(block);
    for (auto _ : state) {
        for (std::int64_t done = 0; done < streamBytes; done += block) {
            std::memcpy(to.data(), from.data() + (done / block % 16) * block, block);
            benchmark::DoNotOptimize(to.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * streamBytes);
}

void recordPipeline(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    record::RecordOptions o;
    o.output = (dir / ("adcboard-record-bench-" + std::to_string(getpid()) + ".wav")).string();
    o.seconds = seconds;
    o.quiet = true;
    std::atomic<bool> stop{false};
    std::FILE* quiet = std::fopen("/dev/null", "w");
    // The board's progress lines go to standard output, where the results are printed.
    const int savedStdout = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        sim::bench().reset();
        sim::virtualClock().reset(1000);
        std::fflush(stdout);
        dup2(devNull, STDOUT_FILENO);
        const record::RecordOutcome outcome = record::recordToFile(o, stop, quiet);
        std::fflush(stdout);
        dup2(savedStdout, STDOUT_FILENO);
        if (outcome.exitStatus != record::exitComplete ||
            outcome.samplesWritten != static_cast<std::uint64_t>(seconds * 24414.0625)) {
            state.SkipWithError("the recording was not complete and lossless");
            break;
        }
    }
    close(devNull);
    close(savedStdout);
    std::fclose(quiet);
    std::filesystem::remove(o.output);
    std::filesystem::remove(o.output + ".json");
    state.SetBytesProcessed(state.iterations() * streamBytes);
}

} // namespace

BENCHMARK(memcpyBlocks)->Name("memcpy/stream:31250000")->Unit(benchmark::kMillisecond);
BENCHMARK(recordPipeline)
    ->Name("record/stream:31250000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
