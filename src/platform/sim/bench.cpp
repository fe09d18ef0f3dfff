#include "platform/sim/bench.h"

#include "util/clock.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>

namespace sim {

namespace {

constexpr std::uint32_t openBySerialNumber = 1;

// ACBUS pins of CBUS bit-bang lines 0..3 on the FT232H.
constexpr unsigned linePin[4] = {5, 6, 8, 9};

// The record as this tool programs it, and as a module that went through one run holds it.
Eeprom configuredEeprom() {
    Eeprom e;
    FT_PROGRAM_DATA& r = e.record;
    r.Signature1 = 0x00000000;
    r.Signature2 = 0xFFFFFFFF;
    r.Version = 5;
    r.VendorId = 0x0403;
    r.ProductId = 0x6014;
    r.MaxPower = 500;
    r.PnP = 1;
    r.RemoteWakeup = 1;
    r.PullDownEnable = 1;
    r.SerNumEnable = 1;
    r.USBVersion = 0x0200;
    r.Rev5 = 1;
    r.SerNumEnableH = 1;
    r.Cbus4H = FT_232H_CBUS_TXRXLED;
    r.Cbus5H = FT_232H_CBUS_IOMODE;
    r.Cbus6H = FT_232H_CBUS_IOMODE;
    r.Cbus8H = FT_232H_CBUS_IOMODE;
    r.Cbus9H = FT_232H_CBUS_IOMODE;
    r.IsFT1248H = 1;
    r.FT1248CpolH = 1;
    e.manufacturer = "FTDI";
    e.manufacturerId = "FT";
    e.description = "UM232H";
    e.serialNumber = "FT000001";
    return e;
}

// A module as it ships: same identity, but no CBUS pin in I/O mode and no FT1248 set-up.
Eeprom factoryEeprom() {
    Eeprom e = configuredEeprom();
    FT_PROGRAM_DATA& r = e.record;
    r.Cbus0H = r.Cbus1H = r.Cbus2H = r.Cbus3H = r.Cbus4H = FT_232H_CBUS_TRISTATE;
    r.Cbus5H = r.Cbus6H = r.Cbus7H = r.Cbus8H = r.Cbus9H = FT_232H_CBUS_TRISTATE;
    r.IsFT1248H = 0;
    r.FT1248CpolH = 0;
    return e;
}

std::uintptr_t token(FT_HANDLE handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

} // namespace

const char* callName(Call call) {
    switch (call) {
    case Call::OpenEx:
        return "OpenEx";
    case Call::SetBitMode:
        return "SetBitMode";
    case Call::SetTimeouts:
        return "SetTimeouts";
    case Call::Purge:
        return "Purge";
    case Call::Read:
        return "Read";
    case Call::EeProgram:
        return "EE_Program";
    case Call::Close:
        return "Close";
    }
    return "?";
}

std::array<std::uint8_t, 10> Eeprom::cbusFunctions() const {
    const FT_PROGRAM_DATA& r = record;
    return {r.Cbus0H, r.Cbus1H, r.Cbus2H, r.Cbus3H, r.Cbus4H,
            r.Cbus5H, r.Cbus6H, r.Cbus7H, r.Cbus8H, r.Cbus9H};
}

Bench::Bench() {
    reset();
}

void Bench::reset(Scenario scenario) {
    present_ = scenario != Scenario::Absent;
    eeprom_ = scenario == Scenario::FactoryFresh ? factoryEeprom() : configuredEeprom();
    openHandle_ = 0;
    bitMode_ = 0;
    bitMask_ = 0;
    readTimeoutMs_ = 0;
    writeTimeoutMs_ = 0;
    takeSettingInForce();
    adc_.powerOn();
    adcAttached_ = true;
    anchorMs_ = anchorCount_ = delivered_ = 0;
    readLimit_.reset();
    unplugAt_.reset();
    callCount_ = 0;
    callCounts_.fill(0);
    faults_.clear();
    log_.clear();
}

void Bench::takeSettingInForce() {
    activeDescription_ = eeprom_.description;
    activeSerial_ = eeprom_.serialNumber;
    activeCbus_ = eeprom_.cbusFunctions();
}

// ---- Call bookkeeping ----

CallRecord Bench::arrive(Call call, FT_HANDLE handle, std::uint32_t arg1, std::uint32_t arg2) {
    ++callCount_;
    ++callCounts_[static_cast<std::size_t>(call)];
    return CallRecord{call, monotonicMs(), FT_OK, token(handle), arg1, arg2, {}};
}

std::optional<FT_STATUS> Bench::matchFault(Call call) const {
    for (const auto& [f, callsBefore] : faults_) {
        if (f.call && *f.call != call) {
            continue;
        }
        const std::uint32_t seen =
            (f.call ? callCounts_[static_cast<std::size_t>(call)] : callCount_) - callsBefore;
        if (f.occurrence == 0 || f.occurrence == seen) {
            return f.status;
        }
    }
    return std::nullopt;
}

FT_STATUS Bench::finish(CallRecord& record, FT_STATUS status) {
    record.status = status;
    log_.push_back(std::move(record));
    if (unplugAt_ && callCount_ == *unplugAt_) {
        unplug();
        unplugAt_.reset();
    }
    return status;
}

FT_STATUS Bench::checkHandle(FT_HANDLE handle) const {
    if (openHandle_ == 0 || token(handle) != openHandle_) {
        return FT_INVALID_HANDLE;
    }
    return present_ ? FT_OK : FT_IO_ERROR;
}

// ---- The D2XX functions ----

FT_STATUS Bench::openEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) {
    CallRecord record = arrive(Call::OpenEx, nullptr, flags, 0);
    if ((flags == FT_OPEN_BY_DESCRIPTION || flags == openBySerialNumber) && arg != nullptr) {
        record.text = static_cast<const char*>(arg);
    }
    if (const auto fault = matchFault(Call::OpenEx)) {
        return finish(record, *fault);
    }
    return finish(record, doOpen(arg, flags, handle, record));
}

FT_STATUS Bench::doOpen(void* arg, std::uint32_t flags, FT_HANDLE* handle, CallRecord& record) {
    if (handle == nullptr || arg == nullptr ||
        (flags != FT_OPEN_BY_DESCRIPTION && flags != openBySerialNumber)) {
        return FT_INVALID_PARAMETER;
    }
    const std::string& wanted =
        flags == FT_OPEN_BY_DESCRIPTION ? activeDescription_ : activeSerial_;
    if (!present_ || record.text != wanted) {
        return FT_DEVICE_NOT_FOUND;
    }
    if (openHandle_ != 0) {
        return FT_DEVICE_NOT_OPENED;
    }
    // The tool opens once per run and the user re-plugs between runs, so an open sees what
    // the EEPROM holds now.
    takeSettingInForce();
    openHandle_ = nextHandle_++;
    bitMode_ = FT_BITMODE_RESET;
    bitMask_ = 0;
    readTimeoutMs_ = 0;
    writeTimeoutMs_ = 0;
    driveAdc();
    anchorStream();
    *handle = reinterpret_cast<FT_HANDLE>(openHandle_);
    record.handle = openHandle_;
    return FT_OK;
}

FT_STATUS Bench::setBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    CallRecord record = arrive(Call::SetBitMode, handle, mask, mode);
    if (const auto fault = matchFault(Call::SetBitMode)) {
        return finish(record, *fault);
    }
    if (const FT_STATUS status = checkHandle(handle); status != FT_OK) {
        return finish(record, status);
    }
    return finish(record, doSetBitMode(mask, mode));
}

FT_STATUS Bench::doSetBitMode(std::uint8_t mask, std::uint8_t mode) {
    bitMode_ = mode;
    bitMask_ = mask;
    driveAdc();
    return FT_OK;
}

bool Bench::lineDriven(unsigned line) const {
    return line < 4 && present_ && bitMode_ == FT_BITMODE_CBUS_BITBANG &&
           activeCbus_[linePin[line]] == FT_232H_CBUS_IOMODE && ((bitMask_ >> (4 + line)) & 1);
}

bool Bench::lineLevel(unsigned line) const {
    return lineDriven(line) ? ((bitMask_ >> line) & 1) != 0 : true;
}

void Bench::driveAdc() {
    // The ADC's control port: line 3 chip select, line 2 clock, line 1 data.
    if (adc_.setLines(lineLevel(3), lineLevel(2), lineLevel(1))) {
        // After a register write the ADC restarts its output at a frame start.
        anchorStream();
    }
}

FT_STATUS Bench::setTimeouts(FT_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) {
    CallRecord record = arrive(Call::SetTimeouts, handle, readMs, writeMs);
    if (const auto fault = matchFault(Call::SetTimeouts)) {
        return finish(record, *fault);
    }
    if (const FT_STATUS status = checkHandle(handle); status != FT_OK) {
        return finish(record, status);
    }
    readTimeoutMs_ = readMs;
    writeTimeoutMs_ = writeMs;
    return finish(record, FT_OK);
}

FT_STATUS Bench::purge(FT_HANDLE handle, std::uint32_t mask) {
    CallRecord record = arrive(Call::Purge, handle, mask, 0);
    if (const auto fault = matchFault(Call::Purge)) {
        return finish(record, *fault);
    }
    if (const FT_STATUS status = checkHandle(handle); status != FT_OK) {
        return finish(record, status);
    }
    if (mask == 0 || mask > (FT_PURGE_RX | FT_PURGE_TX)) {
        return finish(record, FT_INVALID_PARAMETER);
    }
    if (mask & FT_PURGE_RX) {
        anchorStream();
    }
    return finish(record, FT_OK);
}

// ---- The receive stream ----
//
// What a read returns never depends on how long the run took: the queue holds the ADC's
// stream counted from the latest anchor, and byte k after the anchor is Adc::streamByte(k).
// The anchor is set at open, at a purge of the receive queue and when a register write
// completes (the ADC then restarts its output at a frame start, and the queue restarts with
// it). From the anchor the ADC produces Adc::byteRateHz() bytes a second. When the queue holds
// queueCapacity bytes the ADC is held back, and it goes on from where it stopped once a read
// makes room. Timing is whole milliseconds: a byte counts as arrived at the first millisecond
// at or after its due time.

void Bench::anchorStream() {
    anchorMs_ = monotonicMs();
    anchorCount_ = 0;
    delivered_ = 0;
}

void Bench::setAdcAttached(bool attached) {
    if (attached && !adcAttached_) {
        anchorStream();
    } else if (!attached && adcAttached_) {
        // What reached the queue stays there to be read; nothing more comes.
        const std::uint64_t now = monotonicMs();
        anchorCount_ = std::min(producedBy(now), delivered_ + queueCapacity);
        anchorMs_ = now;
    }
    adcAttached_ = attached;
}

std::uint64_t Bench::producedBy(std::uint64_t timeMs) const {
    if (!adcAttached_ || timeMs < anchorMs_) {
        return anchorCount_;
    }
    return anchorCount_ + (timeMs - anchorMs_) * adc_.byteRateHz() / 1000;
}

std::uint64_t Bench::readableNow() const {
    const std::uint64_t produced = producedBy(monotonicMs());
    std::uint64_t ready = std::min<std::uint64_t>(produced - delivered_, queueCapacity);
    if (readLimit_) {
        ready = std::min(ready, *readLimit_);
    }
    return ready;
}

std::uint32_t Bench::queuedBytes() const {
    if (openHandle_ == 0 || !present_) {
        return 0;
    }
    return static_cast<std::uint32_t>(readableNow());
}

FT_STATUS Bench::read(FT_HANDLE handle, void* buffer, std::uint32_t wanted,
                      std::uint32_t* returned) {
    CallRecord record = arrive(Call::Read, handle, wanted, 0);
    if (const auto fault = matchFault(Call::Read)) {
        if (returned != nullptr) {
            *returned = 0;
        }
        return finish(record, *fault);
    }
    if (const FT_STATUS status = checkHandle(handle); status != FT_OK) {
        return finish(record, status);
    }
    if (buffer == nullptr || returned == nullptr) {
        return finish(record, FT_INVALID_PARAMETER);
    }
    const FT_STATUS status = doRead(static_cast<std::uint8_t*>(buffer), wanted, returned);
    record.arg2 = *returned;
    return finish(record, status);
}

FT_STATUS Bench::doRead(std::uint8_t* buffer, std::uint32_t wanted, std::uint32_t* returned) {
    std::uint64_t now = monotonicMs();
    // A full queue has held the ADC back: it resumes now, as this read makes room.
    if (adcAttached_ && producedBy(now) - delivered_ > queueCapacity) {
        anchorMs_ = now;
        anchorCount_ = delivered_ + queueCapacity;
    }
    // While a read waits, bytes pass straight to it, so the queue limit no longer applies.
    const std::uint64_t target = delivered_ + wanted;
    const std::uint64_t reachable =
        readLimit_ ? std::min<std::uint64_t>(wanted, *readLimit_) : std::uint64_t{wanted};
    const bool canComplete = reachable == wanted && (adcAttached_ || producedBy(now) >= target);
    std::uint64_t count = wanted;
    if (producedBy(now) < target || !canComplete) {
        std::uint64_t waitMs = std::numeric_limits<std::uint64_t>::max();
        if (canComplete) {
            const std::uint64_t rate = adc_.byteRateHz();
            const std::uint64_t due =
                anchorMs_ + ((target - anchorCount_) * 1000 + rate - 1) / rate;
            waitMs = due - now;
        }
        if (canComplete && (readTimeoutMs_ == 0 || waitMs <= readTimeoutMs_)) {
            sleepMs(static_cast<std::uint32_t>(waitMs));
        } else if (readTimeoutMs_ == 0) {
            // Model limit: with no read time-out the real library would block for ever on
            // bytes that never come. The model does not hang the run; it fails the read at
            // once.
            *returned = 0;
            return FT_IO_ERROR;
        } else {
            // The time-out ends the read with what has come by then, and still FT_OK.
            sleepMs(readTimeoutMs_);
            now = monotonicMs();
            count = std::min(producedBy(now) - delivered_, reachable);
        }
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        buffer[i] = Adc::streamByte(delivered_ + i);
    }
    delivered_ += count;
    if (readLimit_) {
        *readLimit_ -= count;
    }
    *returned = static_cast<std::uint32_t>(count);
    return FT_OK;
}

FT_STATUS Bench::eeProgram(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    CallRecord record = arrive(Call::EeProgram, handle, 0, 0);
    if (const auto fault = matchFault(Call::EeProgram)) {
        return finish(record, *fault);
    }
    if (const FT_STATUS status = checkHandle(handle); status != FT_OK) {
        return finish(record, status);
    }
    return finish(record, doEeProgram(data));
}

FT_STATUS Bench::doEeProgram(const FT_PROGRAM_DATA* data) {
    if (data == nullptr || data->Signature1 != 0x00000000 || data->Signature2 != 0xFFFFFFFF) {
        return FT_INVALID_PARAMETER;
    }
    if (data->Manufacturer == nullptr || data->ManufacturerId == nullptr ||
        data->Description == nullptr || data->SerialNumber == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    const std::size_t chars = std::strlen(data->Manufacturer) + std::strlen(data->Description) +
                              std::strlen(data->SerialNumber);
    if (chars > maxStringChars) {
        return FT_EEPROM_WRITE_FAILED;
    }
    // The chip keeps running on the setting it took when plugged in; the new record takes
    // effect at the next plug-in (or, for this tool, the next run's open).
    eeprom_.record = *data;
    eeprom_.manufacturer = data->Manufacturer;
    eeprom_.manufacturerId = data->ManufacturerId;
    eeprom_.description = data->Description;
    eeprom_.serialNumber = data->SerialNumber;
    eeprom_.record.Manufacturer = nullptr;
    eeprom_.record.ManufacturerId = nullptr;
    eeprom_.record.Description = nullptr;
    eeprom_.record.SerialNumber = nullptr;
    ++eeprom_.programCount;
    return FT_OK;
}

FT_STATUS Bench::close(FT_HANDLE handle) {
    CallRecord record = arrive(Call::Close, handle, 0, 0);
    if (const auto fault = matchFault(Call::Close)) {
        return finish(record, *fault);
    }
    const FT_STATUS status = checkHandle(handle);
    if (status != FT_INVALID_HANDLE) {
        // Closing releases the handle even when the module has gone. The pins keep their
        // bit-bang state until the next open resets it.
        openHandle_ = 0;
    }
    return finish(record, status);
}

// ---- Faults and plugging ----

void Bench::addFault(Fault fault) {
    const std::uint32_t before =
        fault.call ? callCounts_[static_cast<std::size_t>(*fault.call)] : callCount_;
    faults_.push_back({fault, before});
}

void Bench::failEveryCall(FT_STATUS status) {
    addFault({std::nullopt, 0, status});
}

void Bench::failNthCall(std::uint32_t n, FT_STATUS status) {
    if (n != 0) {
        addFault({std::nullopt, n, status});
    }
}

void Bench::limitReads(std::uint32_t bytes) {
    readLimit_ = bytes;
}

void Bench::unplugAfterCalls(std::uint32_t n) {
    if (n == 0) {
        unplug();
        unplugAt_.reset();
    } else {
        unplugAt_ = callCount_ + n;
    }
}

void Bench::unplug() {
    present_ = false;
}

void Bench::replug() {
    // A new plug-in: no handle survives, the chip loads its EEPROM and powers the ADC anew.
    present_ = true;
    openHandle_ = 0;
    bitMode_ = FT_BITMODE_RESET;
    bitMask_ = 0;
    takeSettingInForce();
    adc_.powerOn();
}

// ---- Environment and log ----

namespace {

std::optional<std::uint32_t> parseNumber(std::string_view text) {
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<Call> parseCall(std::string_view name) {
    for (const Call call : {Call::OpenEx, Call::SetBitMode, Call::SetTimeouts, Call::Purge,
                            Call::Read, Call::EeProgram, Call::Close}) {
        if (name == callName(call)) {
            return call;
        }
    }
    return std::nullopt;
}

// fail=NAME:STATUS[:OCCURRENCE], without the "fail=".
std::optional<Fault> parseFault(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto call = parseCall(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    std::string_view occurrenceText = "0";
    if (const std::size_t second = rest.find(':'); second != std::string_view::npos) {
        occurrenceText = rest.substr(second + 1);
        rest = rest.substr(0, second);
    }
    const auto status = parseNumber(rest);
    const auto occurrence = parseNumber(occurrenceText);
    if (!call || !status || !occurrence) {
        return std::nullopt;
    }
    return Fault{call, *occurrence, *status};
}

std::vector<std::string_view> splitWords(std::string_view words) {
    std::vector<std::string_view> result;
    while (!words.empty()) {
        const std::size_t comma = words.find(',');
        if (comma != 0) {
            result.push_back(words.substr(0, comma));
        }
        words = comma == std::string_view::npos ? std::string_view{} : words.substr(comma + 1);
    }
    return result;
}

} // namespace

void configure(Bench& bench, std::string_view text, std::ostream& warnings) {
    const std::vector<std::string_view> words = splitWords(text);
    // The module comes first, whatever the order of the words: everything else is set on it.
    if (std::find(words.begin(), words.end(), "fresh") != words.end()) {
        bench.reset(Bench::Scenario::FactoryFresh);
    }
    for (const std::string_view word : words) {
        const std::size_t eq = word.find('=');
        const std::string_view key = word.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : word.substr(eq + 1);
        bool understood = true;
        if (word == "fresh") {
            // Applied above.
        } else if (word == "absent") {
            bench.unplug();
        } else if (word == "noadc") {
            bench.setAdcAttached(false);
        } else if (key == "short" && parseNumber(value)) {
            bench.limitReads(*parseNumber(value));
        } else if (key == "unplug" && parseNumber(value).value_or(0) != 0) {
            bench.unplugAfterCalls(*parseNumber(value));
        } else if (key == "fail" && parseFault(value)) {
            bench.addFault(*parseFault(value));
        } else {
            understood = false;
        }
        if (!understood) {
            warnings << "adcboard-sim: ignoring ADCBOARD_SIM word '" << word << "'\n";
        }
    }
}

void writeLog(const std::vector<CallRecord>& log, std::ostream& out) {
    for (const CallRecord& r : log) {
        out << r.timeMs << " ms  FT_" << callName(r.call) << "(0x" << std::hex << r.handle;
        switch (r.call) {
        case Call::OpenEx:
            out << std::dec << ", \"" << r.text << "\", flags " << r.arg1;
            break;
        case Call::SetBitMode:
            out << ", mask 0x" << r.arg1 << ", mode 0x" << r.arg2 << std::dec;
            break;
        case Call::SetTimeouts:
            out << std::dec << ", read " << r.arg1 << " ms, write " << r.arg2 << " ms";
            break;
        case Call::Purge:
            out << std::dec << ", mask " << r.arg1;
            break;
        case Call::Read:
            out << std::dec << ", wanted " << r.arg1 << ", returned " << r.arg2;
            break;
        case Call::EeProgram:
        case Call::Close:
            break;
        }
        out << std::dec << ") = " << r.status << '\n';
    }
}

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
                std::ofstream file(std::getenv("ADCBOARD_SIM_LOG"));
                writeLog(bench().log(), file);
            });
        }
        return true;
    }();
    (void)logRegistered;
    return instance;
}

} // namespace sim
