// The D2XX calls a run makes, as a log: one record per call with its arguments, status and
// time, and its text form. The simulated bench (ADCBOARD_SIM_LOG) and the libftdi layer on a
// real module (ADCBOARD_LOG) write the same lines, so that two runs compare line by line.
#pragma once

#include "usb/d2xx.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace d2xxCalls {

enum class Call : std::uint8_t {
    OpenEx,
    SetBitMode,
    SetTimeouts,
    Purge,
    Read,
    EeProgram,
    Close,
    // Streaming and inspection.
    SetLatencyTimer,
    SetUsbParameters,
    GetQueueStatus,
    EeRead,
    CreateDeviceInfoList,
    GetDeviceInfoDetail,
};
inline constexpr std::size_t callKinds = 13;

// The D2XX function's name without its FT_ prefix: "OpenEx", "EE_Program", ...
const char* callName(Call call);
std::optional<Call> callNamed(std::string_view name);

// One library call as the module received it.
struct CallRecord {
    Call call;
    std::uint64_t timeMs;   // monotonicMs() when the call arrived
    FT_STATUS status;       // what the call returned
    std::uintptr_t handle;  // the handle passed in (for OpenEx: the handle given out, or 0)
    std::uint32_t arg1 = 0; // OpenEx: flags; SetBitMode: mask; SetTimeouts: read time-out;
                            // Purge: mask; Read: bytes wanted; SetLatencyTimer: ms;
                            // SetUSBParameters: IN transfer size; GetQueueStatus: bytes
                            // queued; CreateDeviceInfoList: modules listed;
                            // GetDeviceInfoDetail: index
    std::uint32_t arg2 = 0; // SetBitMode: mode; SetTimeouts: write time-out; Read: bytes
                            // returned; SetUSBParameters: OUT transfer size
    std::string text;       // OpenEx: the description or serial number searched for
};

// One call as a line of text (with its newline): time, function, arguments, status. The time
// counts from `startMs`, the first call's.
std::string logLine(const CallRecord& record, std::uint64_t startMs);
// The whole log, one line per call, times counted from the first call.
void writeLog(const std::vector<CallRecord>& log, std::ostream& out);

} // namespace d2xxCalls
