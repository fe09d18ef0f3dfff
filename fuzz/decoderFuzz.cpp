// The decoder on arbitrary byte streams, against its reference model.
//
// Input: byte 0 the channel count (0..15; the decoder uses at most 8), byte 1 the byte ring's
// capacity (8 bytes a step: small enough that long chunks overflow it), bytes 2..9 the capacities
// of the eight channel rings (0 = no storage); then chunks of stream, each a length byte and that
// many bytes. After each chunk is stored the decoder runs until it declines; each call is
// compared with the model (its answer, the bytes it consumed, the samples it wrote), and after
// each chunk every sample, every stored byte and the warnings printed. Any difference aborts
// with a description.
#include "support/decoderModel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Standard output goes to an anonymous file that only ever grows at its end, so the warnings
// a decode printed are the file's growth, counted in whole warning lines.
std::uint64_t warningsPrinted() {
    struct stat info {};
    fstat(STDOUT_FILENO, &info);
    const auto bytes = static_cast<std::uint64_t>(info.st_size);
    constexpr std::uint64_t line = sizeof testsupport::overlongWarning - 1;
    if (bytes % line != 0) {
        std::fprintf(stderr, "the decoder printed something other than whole warnings\n");
        std::abort();
    }
    return bytes / line;
}

[[noreturn]] void mismatch(const std::string& what, unsigned call) {
    std::fprintf(stderr, "decoder differs from the model at decode call %u: %s\n", call,
                 what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr || dup2(fileno(sink), STDOUT_FILENO) < 0 ||
        fcntl(STDOUT_FILENO, F_SETFL, O_APPEND) != 0) {
        std::perror("decoder_fuzz: cannot redirect standard output");
        std::abort();
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto take = [&] { return at < size ? data[at++] : std::uint8_t{0}; };

    testsupport::DecoderRings dev;
    testsupport::DecoderModel model;
    const unsigned channelCount = take() & 0x0F;
    dev.channelCount = channelCount;
    model.channelCount = channelCount;
    const std::uint8_t dataSize = take();
    const std::uint32_t dataCapacity = dataSize * 8u;
    dev.stream.resize(dataCapacity);
    model.stream.resize(dataCapacity);
    for (unsigned c = 0; c < decoder::maxChannels; ++c) {
        const std::uint8_t capacity = take();
        dev.channels[c].resize(capacity);
        model.channels[c].resize(capacity);
    }
    if (ftruncate(STDOUT_FILENO, 0) != 0) {
        std::perror("decoder_fuzz: cannot empty standard output");
        std::abort();
    }

    unsigned calls = 0;
    while (at < size) {
        const std::size_t wanted = take();
        const std::size_t n = wanted < size - at ? wanted : size - at;
        const std::vector<std::uint8_t> chunk(data + at, data + at + n);
        at += n;
        dev.stream.pushMany(chunk.data(), static_cast<std::uint32_t>(n));
        model.store(chunk);
        if (std::string diff = testsupport::compareDecoder(dev, model, true); !diff.empty()) {
            mismatch("after storing a chunk: " + diff, calls);
        }
        for (bool more = true; more;) {
            more = dev.decode();
            ++calls;
            if (more != model.decode()) {
                mismatch(std::string("decodeSamples answered ") + (more ? "true" : "false"), calls);
            }
            if (std::string diff = testsupport::compareDecoder(dev, model, false); !diff.empty()) {
                mismatch(diff, calls);
            }
        }
        if (warningsPrinted() != model.warnings) {
            mismatch("printed " + std::to_string(warningsPrinted()) + " warnings, model " +
                         std::to_string(model.warnings),
                     calls);
        }
    }
    if (std::string diff = testsupport::compareDecoder(dev, model, true); !diff.empty()) {
        mismatch("at the end: " + diff, calls);
    }
    return 0;
}
