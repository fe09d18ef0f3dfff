// The process-wide bench behind the simulated D2XX functions, set up from the environment.
#include "platform/sim/bench.h"
#include "platform/sim/scenario.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace sim {

Bench& bench() {
    static Bench instance = [] {
        Bench b;
        if (const char* words = std::getenv("ADCBOARD_SIM")) {
            configure(b, words, std::cerr);
        }
        return b;
    }();
    static const bool logRegistered = [] {
        if (std::getenv("ADCBOARD_SIM_LOG") != nullptr) {
            // Registered after the bench was built, so it runs before the bench is destroyed.
            std::atexit([] {
                const char* path = std::getenv("ADCBOARD_SIM_LOG");
                std::ofstream file(path);
                writeLog(bench().log(), file);
                writeSummary(bench(), file);
                if (!file) {
                    std::cerr << "adcboard-sim: could not write the call log to " << path << '\n';
                }
            });
        }
        return true;
    }();
    (void)logRegistered;
    return instance;
}

} // namespace sim
