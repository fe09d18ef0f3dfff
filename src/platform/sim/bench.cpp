/*
 * Answers the driver's calls from a simulated module, ADC and receive stream, so a program can run
 * without hardware. A call enters through arrive(), which counts it, passes the planned faults
 * and, where it takes a handle, the handle check, then acts on the member that holds the state and
 * leaves through finish(), which logs it. Pin levels reach the ADC by way of driveAdc(); a
 * register write there restarts the stream at the rate just selected. Faults and a planned unplug
 * share one call count, and reset() puts the whole bench back to a known start.
 */
#include "platform/sim/bench.h"

#include "util/clock.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace sim {

namespace {

constexpr std::uint32_t openBySerialNumber = 1;

// Keeps a handle as a plain number, so the log and the device list can still show it after it is
// closed.
std::uintptr_t token(FT_HANDLE handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

// `size` counts the terminator and must be at least 1, since size - 1 would wrap at 0. Longer text
// is cut: with size 16, a 20-character text gives 15 characters and the terminator.
void copyOut(const std::string& text, void* buffer, std::size_t size) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    static_cast<char*>(buffer)[n] = '\0';
}

} // namespace

Bench::Bench() {
    reset();
}

void Bench::reset(Scenario scenario) {
    // Absent changes only whether the module is plugged in: its EEPROM is still the configured
    // one, ready for a later replug().
    module_.reset(scenario == Scenario::FactoryFresh ? factoryEeprom() : configuredEeprom(),
                  scenario != Scenario::Absent);
    adc_.powerOn();
    // powerOn() keeps the signal, as a power cycle must, so a reset has to remove it separately.
    adc_.setSignal({});
    stream_.clear();
    faults_.clear();
    unplugAt_.reset();
    deviceList_.clear();
    log_.clear();
}

// ---- Call bookkeeping ----

CallRecord Bench::arrive(Call call, FT_HANDLE handle, std::uint32_t arg1, std::uint32_t arg2) {
    // Counted on arrival, so callCount() already includes this call when finish() compares it with
    // unplugAt_.
    faults_.count(call);
    return CallRecord{call, monotonicMs(), FT_OK, token(handle), arg1, arg2, {}};
}

// Every path out of a driver call must end here, or the call is missing from the log. The record
// is moved into the log, so callers fill in its fields beforehand.
FT_STATUS Bench::finish(CallRecord& record, FT_STATUS status) {
    record.status = status;
    log_.push_back(std::move(record));
    // The unplug comes after the status is settled: the call that reaches the number still gets
    // its own answer, and the next one finds the module gone.
    if (unplugAt_ && faults_.callCount() == *unplugAt_) {
        unplug();
        unplugAt_.reset();
    }
    return status;
}

// An empty result means the call may go on. A planned fault is looked up before the handle, so it
// wins even when the handle is bad.
std::optional<FT_STATUS> Bench::refuse(Call call, FT_HANDLE handle) const {
    if (const auto fault = faults_.match(call)) {
        return fault;
    }
    if (const FT_STATUS status = module_.check(handle); status != FT_OK) {
        return status;
    }
    return std::nullopt;
}

// ---- Opening and closing ----

FT_STATUS Bench::openEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) {
    CallRecord record = arrive(Call::OpenEx, nullptr, flags, 0);
    // Only these two flags make `arg` a string. With another flag it may be a number in pointer
    // form, which must not be read as text.
    if ((flags == FT_OPEN_BY_DESCRIPTION || flags == openBySerialNumber) && arg != nullptr) {
        record.text = static_cast<const char*>(arg);
    }
    // There is no handle to check yet, so only the faults are consulted, not refuse().
    if (const auto fault = faults_.match(Call::OpenEx)) {
        return finish(record, *fault);
    }
    return finish(record, doOpen(arg, flags, handle, record));
}

// Relies on openEx() having copied the wanted name into record.text. The name is compared before
// the open state, so a wrong name gives "not found" even while the module is open.
FT_STATUS Bench::doOpen(void* arg, std::uint32_t flags, FT_HANDLE* handle, CallRecord& record) {
    if (handle == nullptr || arg == nullptr ||
        (flags != FT_OPEN_BY_DESCRIPTION && flags != openBySerialNumber)) {
        return FT_INVALID_PARAMETER;
    }
    // The module answers to the strings it took from its EEPROM when it was plugged in.
    const std::string& wanted =
        flags == FT_OPEN_BY_DESCRIPTION ? activeDescription() : activeSerialNumber();
    if (!module_.present() || record.text != wanted) {
        return FT_DEVICE_NOT_FOUND;
    }
    if (module_.isOpen()) {
        return FT_DEVICE_NOT_OPENED;
    }
    *handle = module_.open();
    // The ADC must see the levels the pins have after opening. driveAdc() restarts the stream only
    // on a register write, so the open restarts it explicitly.
    driveAdc();
    restartStream();
    record.handle = token(*handle);
    return FT_OK;
}

FT_STATUS Bench::close(FT_HANDLE handle) {
    CallRecord record = arrive(Call::Close, handle, 0, 0);
    // A planned fault returns before the release below, so the module stays open and the handle
    // can be closed again.
    if (const auto fault = faults_.match(Call::Close)) {
        return finish(record, *fault);
    }
    const FT_STATUS status = module_.check(handle);
    if (status != FT_INVALID_HANDLE) {
        // Closing releases the handle even when the module has gone. The pins keep their
        // bit-bang state until the next open resets it.
        module_.close();
    }
    return finish(record, status);
}

// ---- The control port ----

FT_STATUS Bench::setBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    CallRecord record = arrive(Call::SetBitMode, handle, mask, mode);
    if (const auto refused = refuse(Call::SetBitMode, handle)) {
        return finish(record, *refused);
    }
    module_.setBitMode(mask, mode);
    driveAdc();
    return finish(record, FT_OK);
}

// setLines() compares with the levels it saw last, so calling this with unchanged pins does
// nothing.
void Bench::driveAdc() {
    // The ADC's control port: line 3 chip select, line 2 clock, line 1 data.
    if (adc_.setLines(lineLevel(3), lineLevel(2), lineLevel(1))) {
        // After a register write the ADC restarts its output at a frame start.
        restartStream();
    }
}

void Bench::restartStream() {
    // The rate is read at this moment, so a register write must come first. With the power-on
    // value 0x90 it is 25,000,000 * 2 / (4 * 4) = 3,125,000 bytes a second.
    stream_.restart(monotonicMs(), adc_.byteRateHz());
}

// ---- Settings of the session ----

FT_STATUS Bench::setTimeouts(FT_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) {
    CallRecord record = arrive(Call::SetTimeouts, handle, readMs, writeMs);
    if (const auto refused = refuse(Call::SetTimeouts, handle)) {
        return finish(record, *refused);
    }
    module_.setTimeouts(readMs, writeMs);
    return finish(record, FT_OK);
}

FT_STATUS Bench::setLatencyTimer(FT_HANDLE handle, std::uint8_t ms) {
    CallRecord record = arrive(Call::SetLatencyTimer, handle, ms, 0);
    if (const auto refused = refuse(Call::SetLatencyTimer, handle)) {
        return finish(record, *refused);
    }
    // Only the lower end needs a check: the 8-bit type already stops at 255.
    if (ms < 2) {
        return finish(record, FT_INVALID_PARAMETER);
    }
    module_.setLatencyTimer(ms);
    return finish(record, FT_OK);
}

FT_STATUS Bench::setUsbParameters(FT_HANDLE handle, std::uint32_t inSize, std::uint32_t outSize) {
    CallRecord record = arrive(Call::SetUsbParameters, handle, inSize, outSize);
    if (const auto refused = refuse(Call::SetUsbParameters, handle)) {
        return finish(record, *refused);
    }
    // The driver's request size: a multiple of 64 bytes from 64 bytes to 64 KiB.
    if (inSize < 64 || inSize > 65536 || inSize % 64 != 0) {
        return finish(record, FT_INVALID_PARAMETER);
    }
    module_.setTransferSizes(inSize, outSize);
    return finish(record, FT_OK);
}

// ---- The receive stream ----

FT_STATUS Bench::purge(FT_HANDLE handle, std::uint32_t mask) {
    CallRecord record = arrive(Call::Purge, handle, mask, 0);
    if (const auto refused = refuse(Call::Purge, handle)) {
        return finish(record, *refused);
    }
    if (mask == 0 || mask > (FT_PURGE_RX | FT_PURGE_TX)) {
        return finish(record, FT_INVALID_PARAMETER);
    }
    // A purge of the transmit side alone leaves the receive stream running undisturbed.
    if (mask & FT_PURGE_RX) {
        restartStream();
    }
    return finish(record, FT_OK);
}

FT_STATUS Bench::read(FT_HANDLE handle, void* buffer, std::uint32_t wanted,
                      std::uint32_t* returned) {
    CallRecord record = arrive(Call::Read, handle, wanted, 0);
    // Every failing read says it returned nothing, so the caller never takes stale bytes in
    // its buffer for new ones.
    if (returned != nullptr) {
        *returned = 0;
    }
    if (const auto refused = refuse(Call::Read, handle)) {
        return finish(record, *refused);
    }
    if (buffer == nullptr || returned == nullptr) {
        return finish(record, FT_INVALID_PARAMETER);
    }
    const FT_STATUS status = stream_.read(adc_, static_cast<std::uint8_t*>(buffer), wanted,
                                          module_.readTimeoutMs(), returned);
    // The log shows the bytes asked for in arg1 and those delivered in arg2, also when the
    // stream's status is a failure.
    record.arg2 = *returned;
    return finish(record, status);
}

std::uint32_t Bench::queuedBytes() {
    if (!module_.isOpen() || !module_.present()) {
        return 0;
    }
    // Clamped rather than cut to 32 bits: a backlog of 2^32 + 5 bytes reports 4294967295, not 5.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(stream_.queued(monotonicMs()), UINT32_MAX));
}

FT_STATUS Bench::getQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) {
    CallRecord record = arrive(Call::GetQueueStatus, handle, 0, 0);
    if (rxBytes != nullptr) {
        *rxBytes = 0;
    }
    if (const auto refused = refuse(Call::GetQueueStatus, handle)) {
        return finish(record, *refused);
    }
    if (rxBytes == nullptr) {
        return finish(record, FT_INVALID_PARAMETER);
    }
    *rxBytes = queuedBytes();
    // This call has no input worth logging, so arg1 carries its answer.
    record.arg1 = *rxBytes;
    return finish(record, FT_OK);
}

// ---- The EEPROM ----

FT_STATUS Bench::eeProgram(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    CallRecord record = arrive(Call::EeProgram, handle, 0, 0);
    if (const auto refused = refuse(Call::EeProgram, handle)) {
        return finish(record, *refused);
    }
    return finish(record, module_.program(data));
}

FT_STATUS Bench::eeRead(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    CallRecord record = arrive(Call::EeRead, handle, 0, 0);
    if (const auto refused = refuse(Call::EeRead, handle)) {
        return finish(record, *refused);
    }
    return finish(record, module_.readEeprom(data));
}

// ---- The device list ----

FT_STATUS Bench::createDeviceInfoList(std::uint32_t* count) {
    CallRecord record = arrive(Call::CreateDeviceInfoList, nullptr, 0, 0);
    if (count != nullptr) {
        *count = 0;
    }
    // Listing needs no open module, so no handle is checked, only the faults.
    if (const auto fault = faults_.match(Call::CreateDeviceInfoList)) {
        return finish(record, *fault);
    }
    if (count == nullptr) {
        return finish(record, FT_INVALID_PARAMETER);
    }
    // The driver's list is a snapshot: it changes only when it is built again.
    deviceList_.clear();
    if (module_.present()) {
        const Eeprom& setting = module_.inForce();
        // Vendor in the high half, product in the low: 0x0403 and 0x6014 give 0x04036014.
        const std::uint32_t id =
            (std::uint32_t{setting.record.VendorId} << 16) | setting.record.ProductId;
        deviceList_.push_back({module_.isOpen() ? FT_FLAGS_OPENED : 0, id, setting.serialNumber,
                               setting.description, token(module_.handle())});
    }
    *count = static_cast<std::uint32_t>(deviceList_.size());
    record.arg1 = *count;
    return finish(record, FT_OK);
}

FT_STATUS Bench::getDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                     std::uint32_t* id, std::uint32_t* location, void* serialNumber,
                                     void* description, FT_HANDLE* handle) {
    CallRecord record = arrive(Call::GetDeviceInfoDetail, nullptr, index, 0);
    if (const auto fault = faults_.match(Call::GetDeviceInfoDetail)) {
        return finish(record, *fault);
    }
    // The index refers to the last list built, so until createDeviceInfoList() has run, every
    // index is refused. A refusal leaves the caller's variables untouched.
    if (index >= deviceList_.size()) {
        return finish(record, FT_DEVICE_NOT_FOUND);
    }
    const Listed& entry = deviceList_[index];
    // Each answer goes where the caller asked for it; a null pointer is an answer not wanted.
    if (flags != nullptr) {
        *flags = entry.flags;
    }
    if (type != nullptr) {
        *type = FT_DEVICE_232H;
    }
    if (id != nullptr) {
        *id = entry.id;
    }
    if (location != nullptr) {
        *location = locationId;
    }
    if (serialNumber != nullptr) {
        // The caller passes no length, so its buffer must have room for serialNumberChars bytes;
        // the description below likewise needs descriptionChars.
        copyOut(entry.serialNumber, serialNumber, Module::serialNumberChars);
    }
    if (description != nullptr) {
        copyOut(entry.description, description, Module::descriptionChars);
    }
    if (handle != nullptr) {
        *handle = reinterpret_cast<FT_HANDLE>(entry.handle);
    }
    return finish(record, FT_OK);
}

// ---- Faults and plugging ----

void Bench::addFault(Fault fault) {
    faults_.add(fault);
}

void Bench::failEveryCall(FT_STATUS status) {
    // No call kind and number 0 together match every call.
    addFault({std::nullopt, 0, status});
}

void Bench::failNthCall(std::uint32_t n, FT_STATUS status) {
    // 0 is ignored because in a Fault it stands for every call, which would turn one failure into
    // a lasting one.
    if (n != 0) {
        addFault({std::nullopt, n, status});
    }
}

void Bench::limitReads(std::uint32_t bytes) {
    stream_.limit(bytes);
}

void Bench::unplugAfterCalls(std::uint32_t n) {
    if (n == 0) {
        unplug();
        unplugAt_.reset();
    } else {
        // Stored as an absolute call number: after 5 calls, n = 3 gives 8, and the module goes
        // once call 8 has been answered. A new request replaces a pending one.
        unplugAt_ = faults_.callCount() + n;
    }
}

void Bench::unplug() {
    module_.unplug();
}

void Bench::replug() {
    // A new plug-in: no handle survives, the chip takes its setting from the EEPROM, and the
    // ADC it powers starts anew.
    module_.plugIn();
    // Registers and the transfer record are cleared, but the signal stays. The stream picks up the
    // power-on rate at the next open.
    adc_.powerOn();
}

// Only the stream is told. The control port is not cut off, so register writes still reach the ADC
// while it is detached.
void Bench::setAdcAttached(bool attached) {
    if (attached) {
        stream_.attach(monotonicMs(), adc_.byteRateHz());
    } else {
        stream_.detach(monotonicMs());
    }
}

// ---- Summary ----

void writeSummary(const Bench& bench, std::ostream& out) {
    out << "adc: transfers heard:";
    if (bench.adc().transfers().empty()) {
        out << " none";
    }
    for (const std::uint32_t word : bench.adc().transfers()) {
        // The number base and letter case are put back after each word, so the counts and offsets
        // below print in decimal. Leading zeros are not shown: 0x0012AB appears as 0x12AB.
        out << " 0x" << std::hex << std::uppercase << word << std::nouppercase << std::dec;
    }
    out << "\nmodule: bytes lost:";
    if (bench.losses().empty()) {
        out << " none";
    }
    for (const Loss& loss : bench.losses()) {
        out << ' ' << loss.count << " at stream byte " << loss.offset << " ("
            << (loss.cause == LossCause::Overflow ? "receive buffer full" : "lose=") << ')';
    }
    out << '\n';
}

} // namespace sim
