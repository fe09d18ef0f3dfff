// The whole fixed run, as main performs it, on the simulated bench and virtual time.
#include "board/adcBoard.h"
#include "support/simBench.h"
#include "support/wholeRun.h"

#include <memory>
#include <sstream>
#include <string>

namespace {

using testsupport::runAsMain;
using testsupport::workingBenchOutput;

class RunTest : public testsupport::SimBenchTest {
protected:
    // Calls and pauses in the order they happened, one per line: "SetBitMode F5 20",
    // "sleep 25", ...
    static std::string timeline() {
        const auto& log = sim::bench().log();
        const auto& sleeps = sim::virtualClock().sleeps();
        std::ostringstream out;
        std::size_t s = 0;
        for (const auto& call : log) {
            // A pause that began no later than this call arrived came before it (a call at the
            // moment a pause begins was made first).
            while (s < sleeps.size() && sleeps[s].atMs < call.timeMs) {
                out << "sleep " << sleeps[s++].ms << "\n";
            }
            out << sim::callName(call.call) << std::hex << std::uppercase;
            if (call.call == sim::Call::SetBitMode) {
                out << " " << call.arg1 << " " << call.arg2;
            }
            out << std::dec << "\n";
        }
        while (s < sleeps.size()) {
            out << "sleep " << sleeps[s++].ms << "\n";
        }
        return out.str();
    }
};

TEST_F(RunTest, ACompleteRunOnAWorkingBench) {
    const std::uint64_t start = sim::virtualClock().now();
    EXPECT_EQ(runAsMain(), workingBenchOutput);
    // Both writes reach register 1: the default, then the choice for 24414 Hz.
    const auto& adc = sim::bench().adc();
    ASSERT_EQ(adc.transfers().size(), 2u);
    EXPECT_EQ(adc.transfers()[0], 0x9E0190u);
    EXPECT_EQ(adc.transfers()[1], 0x9E01B0u);
    EXPECT_EQ(adc.reg(1), 0xB0);
    EXPECT_EQ(adc.sampleRateHz(), 24414u);

    const auto lines = fileLines("dataBuffer.txt");
    ASSERT_EQ(lines.size(), 32u);
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(lines[i], testsupport::dumpLine(i, sim::Adc::streamByte(i)));
    }
    // Only the mandated pauses, and nothing else takes time.
    EXPECT_EQ(sim::virtualClock().now() - start, 20u + 20u + 100u * 25u + 2000u);
    EXPECT_FALSE(sim::bench().isOpen());
}

TEST_F(RunTest, EveryPauseIsWhereItBelongs) {
    runAsMain();
    std::string register1;
    for (int i = 0; i < 2; ++i) {
        // 50 half periods; the first one of phase A makes three calls, the other even ones two.
        for (int h = 0; h < 50; ++h) {
            const int calls = h == 0 ? 3 : (h < 16 && h % 2 == 0 ? 2 : 1);
            for (int c = 0; c < calls; ++c) {
                register1 += "SetBitMode *\n";
            }
            register1 += "sleep 25\n";
        }
    }
    std::string expected = "OpenEx\nSetBitMode 0 0\nSetTimeouts\nPurge\nEE_Program\n"
                           "SetBitMode F5 20\nsleep 20\nSetBitMode F4 20\nsleep 20\n" +
                           register1 + "SetBitMode FC 20\nRead\nsleep 2000\nClose\n";
    std::string actual = timeline();
    // Mask the register-write masks (their values are checked elsewhere) but keep the count.
    std::istringstream in(actual);
    std::string masked;
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
        const bool inWrites = line.rfind("SetBitMode", 0) == 0 && seen >= 3 && seen < 3 + 118;
        if (line.rfind("SetBitMode", 0) == 0) {
            ++seen;
        }
        masked += (inWrites ? std::string("SetBitMode *") : line) + "\n";
    }
    EXPECT_EQ(masked, expected);
}

TEST_F(RunTest, WithNoModuleEveryStepStillRunsAndEveryFailureIsReported) {
    sim::bench().reset(sim::Bench::Scenario::Absent);
    EXPECT_EQ(runAsMain(), testsupport::golden::noModule);
    EXPECT_EQ(sim::bench().log().size(), 1u + 4u + 121u + 1u + 1u);
    EXPECT_EQ(fileLines("dataBuffer.txt").size(), 32u);
}

TEST_F(RunTest, AFactoryFreshModuleIsConfiguredForTheNextRun) {
    sim::bench().reset(sim::Bench::Scenario::FactoryFresh);
    EXPECT_EQ(runAsMain(), workingBenchOutput);
    // The CBUS lines were not yet I/O: the ADC heard nothing this time.
    EXPECT_TRUE(sim::bench().adc().transfers().empty());
    EXPECT_EQ(sim::bench().eeprom().description, "UM232H");
    const auto functions = sim::bench().eeprom().cbusFunctions();
    EXPECT_EQ(functions[5], FT_232H_CBUS_IOMODE);
    EXPECT_EQ(functions[9], FT_232H_CBUS_IOMODE);

    // Re-plugged, the module is found by the description it was given and the ADC is set up.
    sim::bench().replug();
    EXPECT_EQ(sim::bench().activeDescription(), "UM232H");
    runAsMain();
    ASSERT_EQ(sim::bench().adc().transfers().size(), 2u);
    EXPECT_EQ(sim::bench().adc().reg(1), 0xB0);
    EXPECT_EQ(sim::bench().eeprom().programCount, 2u);
}

} // namespace
