// The whole run (as main performs it) on the simulated module, with faults: each of its 128
// library calls failing in turn, every call failing, the module vanishing part-way, reads that
// come up short, and a dump file that cannot be written. Each run must go through every step,
// report exactly the failures that happened where they happened, and leave the module and the
// ADC as the calls that did succeed imply.
#include "board/adcBoard.h"
#include "support/simBench.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::capturedOutput;
using testsupport::dumpLine;

// The run's library calls, in order.
constexpr unsigned runCalls = 128;
constexpr unsigned openCall = 0;
constexpr unsigned bitModeResetCall = 1;
constexpr unsigned timeoutsCall = 2;
constexpr unsigned purgeCall = 3;
constexpr unsigned eepromCall = 4;
constexpr unsigned firstPinCall = 5; // 121 pin writes: two start levels, two registers of 59,
constexpr unsigned pinCalls = 121;   // chip select high
constexpr unsigned readCall = firstPinCall + pinCalls;
constexpr unsigned closeCall = readCall + 1;
static_assert(closeCall + 1 == runCalls);

constexpr std::uint32_t blockBytes = 50;

using Statuses = std::array<FT_STATUS, runCalls>;

std::string callLabel(unsigned call) {
    switch (call) {
    case openCall:
        return "open";
    case bitModeResetCall:
        return "bitModeReset";
    case timeoutsCall:
        return "timeouts";
    case purgeCall:
        return "purge";
    case eepromCall:
        return "eeprom";
    case readCall:
        return "read";
    case closeCall:
        return "close";
    default: {
        char name[16];
        std::snprintf(name, sizeof name, "pin%03u", call - firstPinCall + 1);
        return name;
    }
    }
}

// What the run prints when call k returns status[k]: the six progress lines, each failure's
// text just after its call, the short-read line after the read, and `dumpMessage` (a failed
// dataBuffer.txt) between the read and the close.
std::string expectedOutput(const Statuses& status, std::uint32_t bytesReceived,
                           const std::string& dumpMessage = "") {
    std::string out;
    auto failure = [&](unsigned call, const char* text) {
        if (status[call] != FT_OK) {
            out += std::string(text) +
                   "\nftStatus is: " + std::to_string(static_cast<int>(status[call])) + "\n";
        }
    };
    auto pins = [&](unsigned first, unsigned last) {
        for (unsigned call = first; call <= last; ++call) {
            if (status[call] != FT_OK) {
                out += "GpioPin write had an error. ftStatus is: " +
                       std::to_string(static_cast<int>(status[call])) + "\n";
            }
        }
    };
    failure(openCall, "Did not open UM232H device.");
    out += "Opened device\n";
    failure(bitModeResetCall, "Did not reset UM232H device.");
    failure(timeoutsCall, "Did not set timeouts properly.");
    out += "Reset device\n";
    failure(purgeCall, "Did not clear Tx and Rx buffers.");
    failure(eepromCall, "Did not program EEProm correctly.");
    out += "EEProm programmed successfully\n";
    pins(firstPinCall, firstPinCall + 1); // the start levels
    out += "Initialized USB device\nInitialized ADC device\n";
    pins(firstPinCall + 2, readCall - 1); // both register writes and chip select high
    failure(readCall, "Did not read Rx buffer.");
    if (bytesReceived < blockBytes) {
        out += "Bytes received is: " + std::to_string(bytesReceived) +
               ", should have been: " + std::to_string(blockBytes) + "\n";
    }
    out += dumpMessage;
    failure(closeCall, "Did not close UM232H device.");
    out += "Closed device\n";
    return out;
}

class FaultRunTest : public testsupport::SimBenchTest {
protected:
    // One run as main performs it. The board is kept until `inspect` has looked at it.
    template <typename F> static std::string run(F&& inspect) {
        auto board = std::make_unique<AdcBoard>();
        std::string out = capturedOutput([&] {
            board->initialize();
            board->capture();
        });
        inspect(*board);
        out += capturedOutput([&] { board.reset(); });
        return out;
    }
    static std::string run() {
        return run([](AdcBoard&) {});
    }

    // A run on a working bench: the calls every faulty run must still attempt, and what the
    // ADC heard.
    struct CleanRun {
        std::vector<sim::CallRecord> log;
        sim::Adc adc;
    };
    static CleanRun cleanRun() {
        sim::bench().reset(sim::Bench::Scenario::Configured);
        run();
        CleanRun clean{sim::bench().log(), sim::bench().adc()};
        sim::bench().reset(sim::Bench::Scenario::Configured);
        sim::virtualClock().reset(1000);
        return clean;
    }

    // Every step ran with the same arguments as on a working bench, whatever failed before it;
    // and each call answered with the status expected of it.
    static void expectSameCalls(const std::vector<sim::CallRecord>& clean, const Statuses& status) {
        const auto& log = sim::bench().log();
        ASSERT_EQ(log.size(), runCalls);
        for (unsigned k = 0; k < runCalls; ++k) {
            EXPECT_EQ(log[k].call, clean[k].call) << "call " << k;
            EXPECT_EQ(log[k].arg1, clean[k].arg1) << "call " << k;
            if (log[k].call != sim::Call::Read) {
                EXPECT_EQ(log[k].arg2, clean[k].arg2) << "call " << k;
            }
            EXPECT_EQ(log[k].status, status[k]) << "call " << k << " (" << callLabel(k) << ")";
        }
    }

    // The ADC as a fresh module and chip end up after only the bit-mode calls that succeeded
    // in this run's log: what the ADC may have heard, and nothing else.
    static sim::Adc adcFromSucceededBitModes() {
        sim::Bench replay;
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(replay.openEx(const_cast<char*>("UM232H"), FT_OPEN_BY_DESCRIPTION, &handle),
                  FT_OK);
        for (const auto& call : sim::bench().log()) {
            if (call.call == sim::Call::SetBitMode && call.status == FT_OK) {
                replay.setBitMode(handle, static_cast<std::uint8_t>(call.arg1),
                                  static_cast<std::uint8_t>(call.arg2));
            }
        }
        return replay.adc();
    }

    void expectDump(std::uint32_t bytesArrived) {
        const auto lines = fileLines("dataBuffer.txt");
        ASSERT_EQ(lines.size(), 32u);
        for (unsigned i = 0; i < 32; ++i) {
            EXPECT_EQ(lines[i], dumpLine(i, i < bytesArrived ? sim::Adc::streamByte(i) : 0));
        }
    }
};

// ---- One call fails ----

class OneCallFails : public FaultRunTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(OneCallFails, TheRunGoesOnAndReportsOnlyThatFailure) {
    const unsigned failing = GetParam();
    const CleanRun clean = cleanRun();
    // A few different codes, so that a status printed for the wrong call cannot pass.
    constexpr FT_STATUS codes[] = {sim::FT_IO_ERROR, sim::FT_OTHER_ERROR, sim::FT_DEVICE_NOT_OPENED,
                                   sim::FT_INVALID_PARAMETER};
    const FT_STATUS code = codes[failing % 4];
    sim::bench().failNthCall(failing + 1, code);

    const std::string out = run();

    Statuses status{};
    status[failing] = code;
    if (failing == openCall) {
        // Without a handle nothing after the open reaches the module.
        for (unsigned k = openCall + 1; k < runCalls; ++k) {
            status[k] = sim::FT_INVALID_HANDLE;
        }
    }
    expectSameCalls(clean.log, status);
    const bool readFailed = status[readCall] != FT_OK;
    EXPECT_EQ(out, expectedOutput(status, readFailed ? 0 : blockBytes));
    expectDump(readFailed ? 0 : blockBytes);

    const sim::Bench& module = sim::bench();
    const bool opened = failing != openCall;
    EXPECT_EQ(module.eeprom().programCount, opened && failing != eepromCall ? 1u : 0u);
    EXPECT_EQ(module.isOpen(), failing == closeCall) << "a failed close leaves the handle open";
    if (!opened) {
        EXPECT_EQ(module.bitMode(), FT_BITMODE_RESET);
        EXPECT_TRUE(module.adc().transfers().empty());
    } else if (failing < firstPinCall || failing >= readCall) {
        EXPECT_EQ(module.adc().transfers(), clean.adc.transfers());
        EXPECT_EQ(module.adc().reg(1), 0xB0);
    } else {
        // A lost pin write: the ADC heard what the other writes put on the lines.
        const sim::Adc expected = adcFromSucceededBitModes();
        EXPECT_EQ(module.adc().transfers(), expected.transfers());
        EXPECT_EQ(module.adc().reg(1), expected.reg(1));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, OneCallFails, ::testing::Range(0u, runCalls),
                         [](const auto& info) { return callLabel(info.param); });

// Two lost pin writes worked by hand. The second register write begins with chip select low,
// clock low, data, then the clock's first rising edge: losing that rising edge costs the
// write (the ADC counts 23 bits and drops them). Losing the final chip-select-high write
// costs nothing: chip select already rose with the 25th falling clock edge.
TEST_F(FaultRunTest, LosingAClockEdgeCostsOneRegisterWriteButTheFinalDeselectCostsNothing) {
    struct Case {
        unsigned call;
        std::vector<std::uint32_t> transfers;
        std::uint8_t reg1;
    };
    const unsigned secondRegisterWrite = firstPinCall + 2 + 59;
    const Case cases[] = {
        {secondRegisterWrite + 3, {0x9E0190}, 0x90},
        {readCall - 1, {0x9E0190, 0x9E01B0}, 0xB0},
    };
    for (const Case& c : cases) {
        sim::bench().reset(sim::Bench::Scenario::Configured);
        sim::bench().failNthCall(c.call + 1, sim::FT_IO_ERROR);
        run();
        const auto& log = sim::bench().log();
        ASSERT_EQ(log.size(), runCalls);
        if (c.call == secondRegisterWrite + 3) {
            EXPECT_EQ(log[c.call].arg1 & 0x04, 0x04u) << "the lost write raises the clock";
            EXPECT_EQ(log[c.call - 1].arg1 & 0x04, 0x00u);
        }
        EXPECT_EQ(sim::bench().adc().transfers(), c.transfers) << callLabel(c.call);
        EXPECT_EQ(sim::bench().adc().reg(1), c.reg1) << callLabel(c.call);
    }
}

// ---- Every call fails ----

TEST_F(FaultRunTest, WhenEveryCallFailsEveryStepStillRunsAndReportsIt) {
    const CleanRun clean = cleanRun();
    sim::bench().failEveryCall(sim::FT_OTHER_ERROR);
    const std::string out = run();
    Statuses status;
    status.fill(sim::FT_OTHER_ERROR);
    expectSameCalls(clean.log, status);
    EXPECT_EQ(out, expectedOutput(status, 0));
    expectDump(0);
    EXPECT_EQ(sim::bench().eeprom().programCount, 0u);
    EXPECT_TRUE(sim::bench().adc().transfers().empty());
    EXPECT_FALSE(sim::bench().isOpen());
}

// ---- The module vanishes ----

TEST_F(FaultRunTest, AModuleThatVanishesAfterAnyCallEndsTheRunCleanly) {
    const CleanRun clean = cleanRun();
    // After the EEPROM step first (the case a bench engineer meets when a cable is pulled
    // while the module restarts), then after every other call.
    std::vector<unsigned> lastCalls{eepromCall};
    for (unsigned k = openCall; k < closeCall; ++k) {
        if (k != eepromCall) {
            lastCalls.push_back(k);
        }
    }
    for (const unsigned last : lastCalls) {
        SCOPED_TRACE("module gone after " + callLabel(last));
        sim::bench().reset(sim::Bench::Scenario::Configured);
        sim::virtualClock().reset(1000);
        sim::bench().unplugAfterCalls(last + 1);
        const std::string out = run();
        Statuses status{};
        for (unsigned k = last + 1; k < runCalls; ++k) {
            status[k] = sim::FT_IO_ERROR;
        }
        expectSameCalls(clean.log, status);
        const std::uint32_t arrived = last >= readCall ? blockBytes : 0;
        EXPECT_EQ(out, expectedOutput(status, arrived));
        expectDump(arrived);
        EXPECT_FALSE(sim::bench().present());
        EXPECT_FALSE(sim::bench().isOpen()) << "closing releases the handle of a gone module";
        EXPECT_EQ(sim::bench().eeprom().programCount, last >= eepromCall ? 1u : 0u);
        if (HasFailure()) {
            break; // one broken case says enough; 127 would bury it
        }
    }
}

// ---- Short reads ----

TEST_F(FaultRunTest, AShortReadKeepsExactlyWhatArrivedForEveryLength) {
    for (std::uint32_t limit = 0; limit <= blockBytes; ++limit) {
        SCOPED_TRACE("read limited to " + std::to_string(limit) + " bytes");
        sim::bench().reset(sim::Bench::Scenario::Configured);
        sim::virtualClock().reset(1000);
        sim::bench().limitReads(limit);
        std::vector<std::uint8_t> stored;
        const std::string out = run([&](AdcBoard& board) {
            EXPECT_EQ(board.usb.bytesReceived, limit);
            stored.resize(board.usb.dataBuffer.count());
            board.usb.dataBuffer.peek(stored.data(), board.usb.dataBuffer.count());
        });
        EXPECT_EQ(out, expectedOutput(Statuses{}, limit));
        ASSERT_EQ(stored.size(), limit);
        for (std::uint32_t i = 0; i < limit; ++i) {
            EXPECT_EQ(stored[i], sim::Adc::streamByte(i)) << "byte " << i;
        }
        expectDump(limit);
        if (HasFailure()) {
            break;
        }
    }
}

// ---- dataBuffer.txt cannot be written ----

enum class DumpBlocker { DirectoryInTheWay, WorkingDirectoryGone, FullDevice, ReadOnlyDirectory };

struct DumpCase {
    const char* name;
    DumpBlocker blocker;
};

class UnwritableDump : public FaultRunTest, public ::testing::WithParamInterface<DumpCase> {
protected:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(workDir_, std::filesystem::perms::owner_all, ignored);
        FaultRunTest::TearDown();
    }

    // The run in a child process, standard output through a pipe; as root the child first
    // becomes the unprivileged "nobody", for whom a directory without write permission is
    // really read-only. Returns the output and the child's wait status (or -1 and why not).
    static std::pair<std::string, int> runInChild(bool dropRoot) {
        int fds[2];
        if (pipe(fds) != 0) {
            return {std::strerror(errno), -1};
        }
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            if (dropRoot && (setgid(65534) != 0 || setuid(65534) != 0)) {
                _exit(90);
            }
            if (access(".", W_OK) == 0) {
                _exit(91); // still able to write here: the case cannot be made
            }
            // Straight to the pipe, not through the fixture's captured run.
            {
                AdcBoard board;
                board.initialize();
                board.capture();
            }
            std::fflush(stdout);
            _exit(0);
        }
        close(fds[1]);
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        int waitStatus = -1;
        waitpid(pid, &waitStatus, 0);
        return {out, waitStatus};
    }
};

TEST_P(UnwritableDump, IsReportedClearlyAndTheRunGoesOn) {
    namespace fs = std::filesystem;
    const std::string cannotOpen = "Could not open dataBuffer.txt for writing (";
    const std::string notSaved = "); the captured bytes were not saved.\n";
    std::string message;
    switch (GetParam().blocker) {
    case DumpBlocker::DirectoryInTheWay:
        fs::create_directory("dataBuffer.txt");
        message = cannotOpen + std::strerror(EISDIR) + notSaved;
        break;
    case DumpBlocker::WorkingDirectoryGone:
        // A file cannot be created in a directory that no longer exists, even by root.
        fs::remove(workDir_);
        message = cannotOpen + std::strerror(ENOENT) + notSaved;
        break;
    case DumpBlocker::FullDevice:
        // Opens, but the lines cannot be stored: the failure shows when the file is closed.
        if (!fs::exists("/dev/full")) {
            GTEST_SKIP() << "no /dev/full on this machine";
        }
        fs::create_symlink("/dev/full", "dataBuffer.txt");
        message = std::string("Could not write dataBuffer.txt: ") + std::strerror(ENOSPC) + "\n";
        break;
    case DumpBlocker::ReadOnlyDirectory: {
        fs::permissions(workDir_, fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        const auto [out, waitStatus] = runInChild(geteuid() == 0);
        if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 90) {
            GTEST_SKIP() << "running as root and cannot become an unprivileged user, so no "
                            "directory is read-only here";
        }
        ASSERT_TRUE(WIFEXITED(waitStatus)) << "the run did not end normally: " << waitStatus;
        ASSERT_NE(WEXITSTATUS(waitStatus), 91) << "the directory was still writable";
        EXPECT_EQ(WEXITSTATUS(waitStatus), 0);
        EXPECT_EQ(out, expectedOutput(Statuses{}, blockBytes,
                                      cannotOpen + std::strerror(EACCES) + notSaved));
        EXPECT_FALSE(fs::exists(workDir_ / "dataBuffer.txt"));
        return;
    }
    }
    const std::string out = run();
    EXPECT_EQ(out, expectedOutput(Statuses{}, blockBytes, message));
    ASSERT_FALSE(sim::bench().log().empty());
    EXPECT_EQ(sim::bench().log().back().call, sim::Call::Close);
    EXPECT_FALSE(sim::bench().isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Blockers, UnwritableDump,
    ::testing::Values(DumpCase{"DirectoryInTheWay", DumpBlocker::DirectoryInTheWay},
                      DumpCase{"WorkingDirectoryGone", DumpBlocker::WorkingDirectoryGone},
                      DumpCase{"FullDevice", DumpBlocker::FullDevice},
                      DumpCase{"ReadOnlyDirectory", DumpBlocker::ReadOnlyDirectory}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
