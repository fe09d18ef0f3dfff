// Writes the simulated bench's signal to a 24-bit WAV, as the recorder would capture it, for
// the tests that run adcboard-analyse and its numpy peer on a file.
//
//   makeSignalWav OUT.wav FRAMES WORDS [SAMPLE_RATE_HZ]
//
// WORDS are the simulated ADC's scenario words, comma-separated (tone=0:1000:-1,noise=-120).
// A sidecar OUT.wav.json with the exact sample rate is written beside it. Beyond 4 GiB of
// samples the file is RF64, as the recorder writes a long recording.
#include "platform/sim/signal.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: makeSignalWav OUT.wav FRAMES WORDS [SAMPLE_RATE_HZ]\n");
        return 2;
    }
    const std::string out = argv[1];
    const long frames = std::atol(argv[2]);
    const double rate = argc == 5 ? std::atof(argv[4]) : 25e6 / 4 / 4 / 64;
    sim::Signal signal;
    std::string_view words = argv[3];
    while (!words.empty()) {
        const std::size_t comma = words.find(',');
        const std::string_view word = words.substr(0, comma);
        if (!word.empty() && !signal.applyWord(word)) {
            std::fprintf(stderr, "makeSignalWav: bad word '%.*s'\n", static_cast<int>(word.size()),
                         word.data());
            return 2;
        }
        words = comma == std::string_view::npos ? std::string_view{} : words.substr(comma + 1);
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::floor(rate));
    info.channels = sim::Signal::channels;
    const bool large =
        static_cast<double>(frames) * sim::Signal::channels * 3 >= 4294967296.0 - 1e6;
    info.format = (large ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(out.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        std::fprintf(stderr, "makeSignalWav: %s: %s\n", out.c_str(), sf_strerror(nullptr));
        return 1;
    }
    constexpr long blockFrames = 4096;
    std::vector<int> block(blockFrames * sim::Signal::channels);
    for (long first = 0; first < frames; first += blockFrames) {
        const long count = std::min(blockFrames, frames - first);
        for (long i = 0; i < count; ++i) {
            for (unsigned c = 0; c < sim::Signal::channels; ++c) {
                // libsndfile takes 24-bit samples left-justified in 32 bits.
                block[static_cast<std::size_t>(i) * sim::Signal::channels + c] =
                    signal.signedCode(c, static_cast<std::uint64_t>(first + i), rate) * 256;
            }
        }
        if (sf_writef_int(file, block.data(), count) != count) {
            std::fprintf(stderr, "makeSignalWav: %s: %s\n", out.c_str(), sf_strerror(file));
            return 1;
        }
    }
    sf_close(file);
    std::ofstream sidecar(out + ".json");
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", rate);
    sidecar << "{\"sampleRateHz\": " << text << ", \"channels\": 8, \"samplesWritten\": " << frames
            << "}\n";
    return sidecar ? 0 : 1;
}
