// Test fixture: the tool against a fresh simulated bench on virtual time, in a scratch
// working directory of its own (the tool writes dataBuffer.txt there).
#pragma once

#include "platform/sim/bench.h"
#include "platform/sim/virtualClock.h"
#include "support/capturedOutput.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace testsupport {

class SimBenchTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::bench().reset(sim::Bench::Scenario::Configured);
        sim::virtualClock().reset(1000);
        previousDir_ = std::filesystem::current_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A folder of its own for every run of every test (mkdtemp): two test runs at once,
        // of one build or of two, never share one.
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& ch : name) {
            ch = (ch == '/') ? '_' : ch; // parameterised tests carry a '/' in their names
        }
        std::string path = (std::filesystem::temp_directory_path() /
                            ("adcboard-" + name.substr(0, 120) + "-XXXXXX"))
                               .string();
        ASSERT_NE(mkdtemp(path.data()), nullptr) << path << ": " << std::strerror(errno);
        workDir_ = path;
        std::filesystem::current_path(workDir_);
    }
    void TearDown() override {
        std::filesystem::current_path(previousDir_);
        if (!workDir_.empty()) {
            std::filesystem::remove_all(workDir_);
        }
    }

    // Masks of the FT_SetBitMode calls in the log, from entry `from` on.
    static std::vector<std::uint8_t> bitModeMasks(std::size_t from = 0) {
        std::vector<std::uint8_t> masks;
        const auto& log = sim::bench().log();
        for (std::size_t i = from; i < log.size(); ++i) {
            if (log[i].call == sim::Call::SetBitMode) {
                masks.push_back(static_cast<std::uint8_t>(log[i].arg1));
            }
        }
        return masks;
    }

    static std::vector<std::string> fileLines(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    std::filesystem::path workDir_;

private:
    std::filesystem::path previousDir_;
};

// One line of dataBuffer.txt, as the tool writes it.
inline std::string dumpLine(unsigned position, unsigned value) {
    return "dataBuffer[" + std::to_string(position) + "] is: " + std::to_string(value);
}

// "F4 F0 F2" -> {0xF4, 0xF0, 0xF2}
inline std::vector<std::uint8_t> hexBytes(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::uint8_t> bytes;
    for (std::string word; in >> word;) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return bytes;
}

} // namespace testsupport
