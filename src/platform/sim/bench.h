// The simulated bench: a UM232H module as the tool sees it through D2XX, with the ADC wired to
// four of its CBUS lines. The D2XX entry points of this layer (d2xxSim.cpp) are thin wrappers
// that forward to the one Bench; tests reach the same Bench to set up a scenario, inject
// faults and read back what the module and the ADC saw.
//
// The bench is deterministic: it changes only through the calls it receives and the clock of
// util/clock.h (the steady clock in adcboard-sim, the virtual clock in tests).
#pragma once

#include "platform/sim/adc.h"
#include "usb/d2xx.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Status codes of the vendor's library that the simulated one answers with.
using ::FT_DEVICE_NOT_FOUND;
using ::FT_DEVICE_NOT_OPENED;
using ::FT_EEPROM_WRITE_FAILED;
using ::FT_INVALID_HANDLE;
using ::FT_INVALID_PARAMETER;
using ::FT_IO_ERROR;
using ::FT_OTHER_ERROR;

enum class Call : std::uint8_t { OpenEx, SetBitMode, SetTimeouts, Purge, Read, EeProgram, Close };
const char* callName(Call call);

// One library call as the module received it.
struct CallRecord {
    Call call;
    std::uint64_t timeMs;   // monotonicMs() when the call arrived
    FT_STATUS status;       // what the call returned
    std::uintptr_t handle;  // the handle passed in (for OpenEx: the handle given out, or 0)
    std::uint32_t arg1 = 0; // OpenEx: flags; SetBitMode: mask; SetTimeouts: read time-out;
                            // Purge: mask; Read: bytes wanted
    std::uint32_t arg2 = 0; // SetBitMode: mode; SetTimeouts: write time-out; Read: bytes returned
    std::string text;       // OpenEx: the description searched for
};

// What the module's EEPROM holds: the record as last programmed, with its four strings copied
// out (the record's own string pointers are cleared, as they pointed into the caller).
struct Eeprom {
    FT_PROGRAM_DATA record{};
    std::string manufacturer;
    std::string manufacturerId;
    std::string description;
    std::string serialNumber;
    std::uint32_t programCount = 0; // how often FT_EE_Program wrote it (EEPROM wear)

    // The CBUS function of ACBUS0..ACBUS9 (Cbus0H..Cbus9H).
    std::array<std::uint8_t, 10> cbusFunctions() const;
};

// A scheduled failure: the matching call fails with `status` and has no other effect. Faults
// are checked before anything else, in the order they were added. Occurrences count the
// matching calls made since the fault was added (failed ones included), so a fault set up
// before the run counts the calls of the whole run.
struct Fault {
    std::optional<Call> call; // which function; empty for "any library call"
    std::uint32_t occurrence; // 1 = first matching call; 0 = every matching call
    FT_STATUS status;
};

class Bench {
public:
    enum class Scenario {
        Configured,   // as this tool leaves a module (an earlier run, then a re-plug); ADC streams
        FactoryFresh, // a module as it ships: description "UM232H", no CBUS line in I/O mode
        Absent,       // no module on the bus
    };

    // The driver's receive queue. When it is full the ADC's output is held back (the FT232H
    // stops accepting data), so nothing is lost and nothing is reordered.
    static constexpr std::uint32_t queueCapacity = 65536;
    // Combined length of manufacturer, description and serial number that fits the string
    // area of the FT232H's EEPROM; a longer set fails to program.
    static constexpr std::size_t maxStringChars = 48;

    Bench();
    // Back to a fresh bench: module and ADC powered up anew, log, faults and time-outs cleared.
    void reset(Scenario scenario = Scenario::Configured);

    // ---- The D2XX functions, as the simulated library answers them ----
    FT_STATUS openEx(void* arg, std::uint32_t flags, FT_HANDLE* handle);
    FT_STATUS setBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode);
    FT_STATUS setTimeouts(FT_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs);
    FT_STATUS purge(FT_HANDLE handle, std::uint32_t mask);
    FT_STATUS read(FT_HANDLE handle, void* buffer, std::uint32_t wanted, std::uint32_t* returned);
    FT_STATUS eeProgram(FT_HANDLE handle, FT_PROGRAM_DATA* data);
    FT_STATUS close(FT_HANDLE handle);

    // ---- Fault injection ----
    void addFault(Fault fault);
    void failEveryCall(FT_STATUS status);                // every library call fails
    void failNthCall(std::uint32_t n, FT_STATUS status); // the n-th call from now (1-based)
    void limitReads(std::uint32_t bytes);   // reads deliver at most this many bytes in all,
                                            // then time out
    void unplugAfterCalls(std::uint32_t n); // the module vanishes after the n-th call from
                                            // now (n = 0: at once)
    void unplug();                          // the module vanishes now
    void replug();                          // present again; EEPROM settings take effect
    // Whether the ADC's outputs are wired to the module. A detached ADC sends nothing; when it
    // is attached again it starts its stream afresh at a frame start.
    void setAdcAttached(bool attached);
    bool adcAttached() const { return adcAttached_; }

    // ---- What happened ----
    const std::vector<CallRecord>& log() const { return log_; }
    std::uint32_t callCount() const { return callCount_; } // library calls since reset()
    const Eeprom& eeprom() const { return eeprom_; }
    Eeprom& eeprom() { return eeprom_; }
    Adc& adc() { return adc_; }
    const Adc& adc() const { return adc_; }
    bool present() const { return present_; }
    bool isOpen() const { return openHandle_ != 0; }
    std::uint8_t bitMode() const { return bitMode_; }
    std::uint32_t readTimeoutMs() const { return readTimeoutMs_; }
    std::uint32_t writeTimeoutMs() const { return writeTimeoutMs_; }
    // Level of CBUS bit-bang line 0..3 as the ADC sees it. An undriven line (not in I/O mode
    // in the EEPROM setting in force, an input, or bit-bang mode off) reads high: pulled up.
    bool lineLevel(unsigned line) const;
    // Whether line 0..3 is driven by the module.
    bool lineDriven(unsigned line) const;
    // Bytes waiting in the receive queue now.
    std::uint32_t queuedBytes() const;

    // The description an open by description matches: the product string of the EEPROM setting
    // in force, which the module took from its EEPROM when it was last plugged in.
    const std::string& activeDescription() const { return activeDescription_; }
    const std::string& activeSerialNumber() const { return activeSerial_; }

private:
    CallRecord arrive(Call call, FT_HANDLE handle, std::uint32_t arg1, std::uint32_t arg2);
    std::optional<FT_STATUS> matchFault(Call call) const;
    FT_STATUS finish(CallRecord& record, FT_STATUS status);
    // Status for a call on `handle` that needs the open module: FT_OK if it may go ahead.
    FT_STATUS checkHandle(FT_HANDLE handle) const;
    FT_STATUS doOpen(void* arg, std::uint32_t flags, FT_HANDLE* handle, CallRecord& record);
    FT_STATUS doSetBitMode(std::uint8_t mask, std::uint8_t mode);
    FT_STATUS doRead(std::uint8_t* buffer, std::uint32_t wanted, std::uint32_t* returned);
    FT_STATUS doEeProgram(const FT_PROGRAM_DATA* data);
    void takeSettingInForce();
    void driveAdc();
    void anchorStream();
    std::uint64_t producedBy(std::uint64_t timeMs) const;
    std::uint64_t readableNow() const;

    bool present_ = true;
    std::uintptr_t openHandle_ = 0;
    std::uintptr_t nextHandle_ = 0xADC0001; // never reset, so a handle from before reset() is stale
    std::uint8_t bitMode_ = 0;
    std::uint8_t bitMask_ = 0;
    std::uint32_t readTimeoutMs_ = 0;
    std::uint32_t writeTimeoutMs_ = 0;
    std::string activeDescription_;
    std::string activeSerial_;
    std::array<std::uint8_t, 10> activeCbus_{};
    Eeprom eeprom_;
    Adc adc_;
    bool adcAttached_ = true;
    // The receive stream: byte k after the anchor is Adc::streamByte(k). The ADC has produced
    // anchorCount_ bytes at anchorMs_ and goes on at its byte rate; delivered_ were read.
    std::uint64_t anchorMs_ = 0;
    std::uint64_t anchorCount_ = 0;
    std::uint64_t delivered_ = 0;
    std::optional<std::uint64_t> readLimit_; // bytes reads may still deliver
    std::optional<std::uint32_t> unplugAt_;  // value of callCount_ after which to unplug
    std::uint32_t callCount_ = 0;
    std::array<std::uint32_t, 7> callCounts_{}; // per Call
    struct ActiveFault {
        Fault fault;
        std::uint32_t callsBefore; // matching calls made before it was added
    };
    std::vector<ActiveFault> faults_;
    std::vector<CallRecord> log_;
};

// The one bench behind the simulated D2XX functions, built on first use from the environment:
//
//   ADCBOARD_SIM      comma-separated words that set the scenario (see configure())
//   ADCBOARD_SIM_LOG  a file path; the call log is written there when the process exits
//
// Tests call reset() on it.
Bench& bench();

// Applies ADCBOARD_SIM words to `bench`: absent, fresh, noadc, short=N (limitReads),
// unplug=N (unplugAfterCalls), fail=NAME:STATUS and fail=NAME:STATUS:OCCURRENCE, where NAME is
// a D2XX function without its FT_ prefix (OpenEx, SetBitMode, ..., EE_Program, Close) and
// OCCURRENCE 0 means every call. Words it does not understand are reported, one line each, on
// `warnings` and otherwise ignored.
void configure(Bench& bench, std::string_view words, std::ostream& warnings);

// The call log as text, one line per call: time, function, arguments, status.
void writeLog(const std::vector<CallRecord>& log, std::ostream& out);

} // namespace sim
