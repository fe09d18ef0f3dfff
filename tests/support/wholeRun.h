// The whole fixed run, exactly as main performs it, and what it prints on a working bench.
#pragma once

#include "board/adcBoard.h"
#include "support/golden.h"
#include "support/simBench.h"

#include <memory>
#include <string>

namespace testsupport {

inline constexpr const char* workingBenchOutput = golden::workingBench;

// Builds the board (off the stack: it is over 256 KiB), initialises it, captures once and
// destroys it; returns what the run printed.
inline std::string runAsMain() {
    return capturedOutput([] {
        auto board = std::make_unique<AdcBoard>();
        board->initialize();
        board->capture();
    });
}

} // namespace testsupport
