// The whole run on the libftdi layer with the virtual UM232H pulled out after each of the
// run's 128 library calls in turn. The D2XX functions are wrapped at link time
// (--wrap=FT_...), so the test sees every call the tool makes and its status, and pulls the
// module out right after the chosen one.
#include "libftdi/virtualFt232h.h"
#include "support/simBench.h"
#include "support/wholeRun.h"
#include "usb/d2xx.h"

#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<FT_STATUS> statuses;            // every call's status, in order
std::function<void(std::size_t)> afterCall; // called with the index of each call

FT_STATUS counted(FT_STATUS status) {
    statuses.push_back(status);
    if (afterCall) {
        afterCall(statuses.size() - 1);
    }
    return status;
}

} // namespace

extern "C" {
FT_STATUS __real_FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle);
FT_STATUS __real_FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode);
FT_STATUS __real_FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs);
FT_STATUS __real_FT_Purge(FT_HANDLE handle, std::uint32_t mask);
FT_STATUS __real_FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t wanted,
                         std::uint32_t* returned);
FT_STATUS __real_FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data);
FT_STATUS __real_FT_Close(FT_HANDLE handle);

FT_STATUS __wrap_FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) {
    return counted(__real_FT_OpenEx(arg, flags, handle));
}
FT_STATUS __wrap_FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    return counted(__real_FT_SetBitMode(handle, mask, mode));
}
FT_STATUS __wrap_FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) {
    return counted(__real_FT_SetTimeouts(handle, readMs, writeMs));
}
FT_STATUS __wrap_FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    return counted(__real_FT_Purge(handle, mask));
}
FT_STATUS __wrap_FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t wanted,
                         std::uint32_t* returned) {
    return counted(__real_FT_Read(handle, buffer, wanted, returned));
}
FT_STATUS __wrap_FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    return counted(__real_FT_EE_Program(handle, data));
}
FT_STATUS __wrap_FT_Close(FT_HANDLE handle) {
    return counted(__real_FT_Close(handle));
}
} // extern "C"

namespace {

constexpr unsigned runCalls = 128;
constexpr unsigned eepromCall = 4;
constexpr unsigned readCall = 126;

// What the run prints when every call after `last` fails with FT_IO_ERROR.
std::string expectedOutput(unsigned last) {
    const auto failed = [&](unsigned call) { return call > last; };
    std::string out;
    const auto failure = [&](unsigned call, const char* text) {
        if (failed(call)) {
            out += std::string(text) + "\nftStatus is: 4\n";
        }
    };
    const auto pins = [&](unsigned first, unsigned end) {
        for (unsigned call = first; call < end; ++call) {
            if (failed(call)) {
                out += "GpioPin write had an error. ftStatus is: 4\n";
            }
        }
    };
    out += "Opened device\n";
    failure(1, "Did not reset UM232H device.");
    failure(2, "Did not set timeouts properly.");
    out += "Reset device\n";
    failure(3, "Did not clear Tx and Rx buffers.");
    failure(eepromCall, "Did not program EEProm correctly.");
    out += "EEProm programmed successfully\n";
    pins(5, 7);
    out += "Initialized USB device\nInitialized ADC device\n";
    pins(7, readCall);
    failure(readCall, "Did not read Rx buffer.");
    if (failed(readCall)) {
        out += "Bytes received is: 0, should have been: 50\n";
    }
    failure(readCall + 1, "Did not close UM232H device.");
    out += "Closed device\n";
    return out;
}

class UnplugTest : public testsupport::SimBenchTest {};

TEST_F(UnplugTest, AModulePulledOutAfterAnyCallEndsTheRunWithEveryLaterCallFailing) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    for (unsigned last = 0; last + 1 < runCalls; ++last) {
        SCOPED_TRACE("module pulled out after call " + std::to_string(last));
        module.replug();
        sim::virtualClock().reset(1000);
        statuses.clear();
        afterCall = [&](std::size_t call) {
            if (call == last) {
                module.unplug();
            }
        };
        const std::string out = testsupport::runAsMain();
        afterCall = nullptr;

        ASSERT_EQ(statuses.size(), runCalls);
        for (unsigned call = 0; call < runCalls; ++call) {
            EXPECT_EQ(statuses[call], call <= last ? FT_OK : FT_IO_ERROR) << "call " << call;
        }
        EXPECT_EQ(out, expectedOutput(last));
        // The run goes on to its end: the read returns at once, and the dump shows what it
        // had received.
        const auto lines = fileLines("dataBuffer.txt");
        ASSERT_EQ(lines.size(), 32u);
        for (unsigned i = 0; i < 32; ++i) {
            const unsigned value = last >= readCall ? sim::Adc::streamByte(i) : 0;
            EXPECT_EQ(lines[i], testsupport::dumpLine(i, value));
        }
        EXPECT_LT(sim::virtualClock().now() - 1000, 4600u) << "the run waited on a gone module";
        EXPECT_FALSE(module.bench().isOpen());
        if (HasFailure()) {
            break; // one broken case says enough
        }
    }
}

} // namespace
