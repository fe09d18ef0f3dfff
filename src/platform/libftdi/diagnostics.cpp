/*
 * Records D2XX calls in a log file and prints the layer's errors on standard error. arrive()
 * remembers the call for its thread and stamps a record with the time; the error reporters then
 * name that call, and finish() adds the status and hands the record to the one log that all
 * threads share. The environment variables are read again at each use.
 */
#include "platform/libftdi/diagnostics.h"

#include "util/clock.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace libftdiLayer {

namespace {

// Not reset by finish(): a later report on the thread still names its last call, and a thread that
// has made none reports OpenEx.
thread_local Call currentCall = Call::OpenEx;

using d2xxCalls::callName;

bool debugEnabled() {
    const char* value = std::getenv("ADCBOARD_DEBUG");
    // Only unset, empty or exactly "0" means off; "00" or "false" turns the output on.
    return value != nullptr && value[0] != '\0' && std::string(value) != "0";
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
            // open() fails on a stream that is still open, so the earlier file is closed first.
            file_.close();
            file_.open(path, std::ios::trunc);
            // Stored even when the open failed, so a bad path is tried once and not at every call.
            path_ = path;
            startMs_ = record.timeMs;
            if (!file_ && !failed_) {
                std::fprintf(stderr, "adcboard: cannot write the call log to %s (ADCBOARD_LOG)\n",
                             path);
                failed_ = true;
            }
        }
        // Written as each call returns: a run that hangs or crashes keeps its log so far.
        file_ << d2xxCalls::logLine(record, startMs_) << std::flush;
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
    return std::string(" -> ") + ftStatusName(status) + " (" + std::to_string(status) + ")";
}

} // namespace

CallRecord arrive(Call call, FT_HANDLE handle, std::uint32_t arg1, std::uint32_t arg2) {
    currentCall = call;
    // The time is that of arrival, but lines are written on return, so with several threads they
    // need not be in time order.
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

// Names no call, because the stream's event thread also comes here and has none of its own.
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
