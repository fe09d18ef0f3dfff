// The simulated bench: a UM232H module as the tool sees it through D2XX, with the ADC wired to
// four of its CBUS lines and its serial outputs streaming into the module. The D2XX entry
// points of this layer (d2xxSim.cpp) forward to the one process-wide Bench (instance.cpp);
// tests reach the same Bench to set up a scenario, inject faults and read back what the module
// and the ADC saw.
//
// Where each part lives:
//   module.h     the module: EEPROM, the setting in force taken at plug-in, the open session
//   adc.h        the ADC: control port, registers, the signal and the bytes of its stream
//   stream.h     the stream's timing, the module's finite receive buffer and what it loses
//   faults.h     failures scheduled on calls;  callLog.h  the log of calls and its text form
//   scenario.h   the ADCBOARD_SIM words;       instance.cpp  the process-wide bench
//   bench.cpp    the D2XX answers, tying the parts together
//
// The bench changes only through the calls it receives and the clock of util/clock.h. On the
// virtual clock (tests) it is deterministic: the same calls give the same answers, bytes and
// log. On the steady clock (adcboard-sim) it follows real time, so how many bytes a read finds
// waiting, and whether the receive buffer overflows, depends on when the calls come.
#pragma once

#include "platform/sim/adc.h"
#include "platform/sim/callLog.h"
#include "platform/sim/faults.h"
#include "platform/sim/module.h"
#include "platform/sim/stream.h"
#include "usb/d2xx.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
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

class Bench {
public:
    enum class Scenario {
        Configured,   // as this tool leaves a module (an earlier run, then a re-plug); ADC streams
        FactoryFresh, // a module as it ships: description "UM232H", no CBUS line in I/O mode
        Absent,       // no module on the bus
    };

    static constexpr std::size_t maxStringChars = Module::maxStringChars;
    // Location the device list gives the module (its USB bus and port).
    static constexpr std::uint32_t locationId = 0x11;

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
    FT_STATUS setLatencyTimer(FT_HANDLE handle, std::uint8_t ms);
    FT_STATUS setUsbParameters(FT_HANDLE handle, std::uint32_t inSize, std::uint32_t outSize);
    FT_STATUS getQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes);
    FT_STATUS eeRead(FT_HANDLE handle, FT_PROGRAM_DATA* data);
    FT_STATUS createDeviceInfoList(std::uint32_t* count);
    FT_STATUS getDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                  std::uint32_t* id, std::uint32_t* location, void* serialNumber,
                                  void* description, FT_HANDLE* handle);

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
    bool adcAttached() const { return stream_.attached(); }
    // The module loses `count` bytes at byte `offset` of every stream (see stream.h).
    void loseBytes(std::uint64_t offset, std::uint64_t count) { stream_.loseAt(offset, count); }
    // Read number `read` of every stream is held `ms` ms before it is answered.
    void stallRead(std::uint32_t ms, std::uint32_t read = 1) { stream_.stallRead(ms, read); }
    // The ADC's crystal `ppm` parts per million fast (negative: slow) against the host's clock.
    void setCrystalPpm(std::int32_t ppm) { stream_.setCrystalPpm(ppm); }

    // ---- What happened ----
    // Read these, and set up faults, while no library call is in progress: the D2XX entry
    // points take calls one at a time, but these do not wait for them.
    const std::vector<CallRecord>& log() const { return log_; }
    std::uint32_t callCount() const { return faults_.callCount(); } // library calls since reset()
    const Eeprom& eeprom() const { return module_.eeprom(); }
    Eeprom& eeprom() { return module_.eeprom(); }
    // The setting the chip took from its EEPROM at the last plug-in.
    const Eeprom& inForce() const { return module_.inForce(); }
    Adc& adc() { return adc_; }
    const Adc& adc() const { return adc_; }
    bool present() const { return module_.present(); }
    bool isOpen() const { return module_.isOpen(); }
    std::uint8_t bitMode() const { return module_.bitMode(); }
    std::uint32_t readTimeoutMs() const { return module_.readTimeoutMs(); }
    std::uint32_t writeTimeoutMs() const { return module_.writeTimeoutMs(); }
    std::uint8_t latencyTimerMs() const { return module_.latencyTimerMs(); }
    std::uint32_t inTransferSize() const { return module_.inTransferSize(); }
    bool lineLevel(unsigned line) const { return module_.lineLevel(line); }
    bool lineDriven(unsigned line) const { return module_.lineDriven(line); }
    // Bytes waiting in the receive buffer now (0 with no open module).
    std::uint32_t queuedBytes();
    // Stream bytes the module lost, and where.
    const std::vector<Loss>& losses() const { return stream_.losses(); }
    std::uint64_t bytesLost() const { return stream_.bytesLost(); }

    // The description and serial number an open matches: those of the setting in force.
    const std::string& activeDescription() const { return module_.inForce().description; }
    const std::string& activeSerialNumber() const { return module_.inForce().serialNumber; }

private:
    struct Listed {
        std::uint32_t flags;
        std::uint32_t id;
        std::string serialNumber;
        std::string description;
        std::uintptr_t handle;
    };

    CallRecord arrive(Call call, FT_HANDLE handle, std::uint32_t arg1, std::uint32_t arg2);
    FT_STATUS finish(CallRecord& record, FT_STATUS status);
    // The status a call that needs the open module fails with before doing anything: a
    // scheduled fault, or a bad handle. Empty if it may go ahead.
    std::optional<FT_STATUS> refuse(Call call, FT_HANDLE handle) const;
    FT_STATUS doOpen(void* arg, std::uint32_t flags, FT_HANDLE* handle, CallRecord& record);
    void driveAdc();
    void restartStream();

    Module module_;
    Adc adc_;
    ReceiveStream stream_;
    FaultTable faults_;
    std::optional<std::uint32_t> unplugAt_; // value of callCount() after which to unplug
    std::vector<Listed> deviceList_;        // as the last FT_CreateDeviceInfoList found it
    std::vector<CallRecord> log_;
};

// The one bench behind the simulated D2XX functions, built on first use from the environment:
//
//   ADCBOARD_SIM      comma-separated words that set the scenario (see scenario.h)
//   ADCBOARD_SIM_LOG  a file path; the call log and a summary are written there at exit
//
// Tests call reset() on it.
Bench& bench();

// What the bench saw besides the calls, for the end of the call log: the transfers the ADC
// heard and the bytes the module lost.
void writeSummary(const Bench& bench, std::ostream& out);

} // namespace sim
