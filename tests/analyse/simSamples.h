// The simulated bench's inputs as its ADC converts them (24-bit codes), in units of full scale:
// the signal the words set, whose every figure is known, for the analyser's in-process tests.
#pragma once

#include "platform/sim/signal.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

inline std::vector<std::vector<double>> simSamples(const std::vector<std::string>& words,
                                                   std::size_t samples, double sampleRateHz,
                                                   unsigned channels = sim::Signal::channels) {
    sim::Signal signal;
    for (const std::string& w : words) {
        EXPECT_TRUE(signal.applyWord(w)) << w;
    }
    std::vector<std::vector<double>> out(channels, std::vector<double>(samples));
    for (unsigned c = 0; c < channels; ++c) {
        for (std::size_t n = 0; n < samples; ++n) {
            out[c][n] = signal.signedCode(c, n, sampleRateHz) / sim::Signal::codesPerFullScale;
        }
    }
    return out;
}
