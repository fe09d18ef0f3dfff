#include "platform/libftdi/diagnostics.h"

#include "util/clock.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace libftdiLayer {

namespace {

thread_local Call currentCall = Call::OpenEx;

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
    case Call::SetLatencyTimer:
        return "SetLatencyTimer";
    case Call::SetUSBParameters:
        return "SetUSBParameters";
    case Call::GetQueueStatus:
        return "GetQueueStatus";
    case Call::EeRead:
        return "EE_Read";
    case Call::CreateDeviceInfoList:
        return "CreateDeviceInfoList";
    case Call::GetDeviceInfoDetail:
        return "GetDeviceInfoDetail";
    }
    return "?";
}

bool debugEnabled() {
    const char* value = std::getenv("ADCBOARD_DEBUG");
    return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

// One line of the call log, as the simulated bench writes it; times count from `startMs`.
std::string logLine(const CallRecord& r, std::uint64_t startMs) {
    char line[256];
    const auto handle = static_cast<unsigned long long>(r.handle);
    const auto time = static_cast<unsigned long long>(r.timeMs - startMs);
    const char* name = callName(r.call);
    std::string args;
    char buffer[128] = "";
    switch (r.call) {
    case Call::OpenEx:
        args = ", \"" + r.text + "\", flags " + std::to_string(r.arg1);
        break;
    case Call::SetBitMode:
        std::snprintf(buffer, sizeof buffer, ", mask 0x%x, mode 0x%x", r.arg1, r.arg2);
        break;
    case Call::SetTimeouts:
        std::snprintf(buffer, sizeof buffer, ", read %u ms, write %u ms", r.arg1, r.arg2);
        break;
    case Call::Purge:
        std::snprintf(buffer, sizeof buffer, ", mask %u", r.arg1);
        break;
    case Call::Read:
        std::snprintf(buffer, sizeof buffer, ", wanted %u, returned %u", r.arg1, r.arg2);
        break;
    case Call::SetLatencyTimer:
        std::snprintf(buffer, sizeof buffer, ", %u ms", r.arg1);
        break;
    case Call::SetUSBParameters:
        std::snprintf(buffer, sizeof buffer, ", in %u, out %u", r.arg1, r.arg2);
        break;
    case Call::GetQueueStatus:
        std::snprintf(buffer, sizeof buffer, ", queued %u", r.arg2);
        break;
    case Call::CreateDeviceInfoList:
        std::snprintf(line, sizeof line, "%llu ms  FT_%s(count %u) = %u\n", time, name, r.arg2,
                      r.status);
        return line;
    case Call::GetDeviceInfoDetail:
        std::snprintf(line, sizeof line, "%llu ms  FT_%s(index %u) = %u\n", time, name, r.arg1,
                      r.status);
        return line;
    case Call::EeProgram:
    case Call::Close:
    case Call::EeRead:
        break;
    }
    args += buffer;
    std::snprintf(line, sizeof line, "%llu ms  FT_%s(0x%llx", time, name, handle);
    return line + args + ") = " + std::to_string(r.status) + "\n";
}

class CallLog {
public:
    void write(const CallRecord& record) {
        const char* path = std::getenv("ADCBOARD_LOG");
        if (path == nullptr || path[0] == '\0') {
            return;
        }
        const std::lock_guard lock(mutex_);
        // Opened (and emptied) at the first call, so the file holds this run's calls only,
        // with times counted from that call.
        if (path != path_) {
            file_.close();
            file_.open(path, std::ios::trunc);
            path_ = path;
            startMs_ = record.timeMs;
            if (!file_ && !failed_) {
                std::fprintf(stderr, "adcboard: cannot write the call log to %s (ADCBOARD_LOG)\n",
                             path);
                failed_ = true;
            }
        }
        // Written as each call returns: a run that hangs or crashes keeps its log so far.
        file_ << logLine(record, startMs_) << std::flush;
    }

private:
    std::mutex mutex_;
    std::string path_;
    std::uint64_t startMs_ = 0;
    std::ofstream file_;
    bool failed_ = false;
};

CallLog& callLog() {
    static CallLog log;
    return log;
}

void debugLine(const std::string& text) {
    if (debugEnabled()) {
        std::fprintf(stderr, "adcboard: FT_%s: %s\n", callName(currentCall), text.c_str());
    }
}

std::string becomes(FT_STATUS status) {
    return std::string(" -> ") + statusName(status) + " (" + std::to_string(status) + ")";
}

} // namespace

const char* statusName(FT_STATUS status) {
    switch (status) {
    case FT_OK:
        return "FT_OK";
    case FT_INVALID_HANDLE:
        return "FT_INVALID_HANDLE";
    case FT_DEVICE_NOT_FOUND:
        return "FT_DEVICE_NOT_FOUND";
    case FT_DEVICE_NOT_OPENED:
        return "FT_DEVICE_NOT_OPENED";
    case FT_IO_ERROR:
        return "FT_IO_ERROR";
    case FT_INVALID_PARAMETER:
        return "FT_INVALID_PARAMETER";
    case FT_EEPROM_READ_FAILED:
        return "FT_EEPROM_READ_FAILED";
    case FT_EEPROM_WRITE_FAILED:
        return "FT_EEPROM_WRITE_FAILED";
    case FT_NOT_SUPPORTED:
        return "FT_NOT_SUPPORTED";
    case FT_OTHER_ERROR:
        return "FT_OTHER_ERROR";
    default:
        return "FT_STATUS";
    }
}

CallRecord arrive(Call call, FT_HANDLE handle, std::uint32_t arg1, std::uint32_t arg2) {
    currentCall = call;
    return CallRecord{call, monotonicMs(), FT_OK, reinterpret_cast<std::uintptr_t>(handle),
                      arg1, arg2,          {}};
}

FT_STATUS finish(CallRecord& record, FT_STATUS status) {
    record.status = status;
    callLog().write(record);
    return status;
}

void reportLibusbError(const char* function, int code, FT_STATUS status) {
    debugLine(std::string(function) + ": " + libusb_error_name(code) + " (" + std::to_string(code) +
              ")" + becomes(status));
}

void reportLibftdiError(const char* function, int code, const char* message, FT_STATUS status) {
    debugLine(std::string(function) + " returned " + std::to_string(code) + " (" +
              (message != nullptr ? message : "") + ")" + becomes(status));
}

void debugNote(const std::string& line) {
    if (debugEnabled()) {
        std::fprintf(stderr, "adcboard: libftdi layer: %s\n", line.c_str());
    }
}

void warnReplugNeeded() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::fprintf(stderr,
                     "adcboard: the module's EEPROM has been reprogrammed: its CBUS lines become "
                     "the ADC's control port only when the module is next powered up. Unplug "
                     "the module, plug it in again and run again: until then the ADC cannot be "
                     "reached.\n");
    });
}

} // namespace libftdiLayer
