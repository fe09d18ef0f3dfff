/*
 * Turns call records into lines of text and converts between Call values and function names.
 * writeLog takes the first record's time as zero and hands each record to logLine, which gets the
 * name from callName. Both name lookups read one table, in opposite directions, and nothing is
 * kept between calls.
 */
#include "usb/callLog.h"

#include <ostream>
#include <sstream>

namespace d2xxCalls {

namespace {
// Indexed by the value of Call, so the order must match the enum's; a missing entry would leave a
// null pointer that callNamed compares against.
constexpr const char* names[callKinds] = {"OpenEx",
                                          "SetBitMode",
                                          "SetTimeouts",
                                          "Purge",
                                          "Read",
                                          "EE_Program",
                                          "Close",
                                          "SetLatencyTimer",
                                          "SetUSBParameters",
                                          "GetQueueStatus",
                                          "EE_Read",
                                          "CreateDeviceInfoList",
                                          "GetDeviceInfoDetail"};
} // namespace

const char* callName(Call call) {
    const auto index = static_cast<std::size_t>(call);
    return index < callKinds ? names[index] : "?";
}

std::optional<Call> callNamed(std::string_view name) {
    for (std::size_t i = 0; i < callKinds; ++i) {
        if (name == names[i]) {
            return static_cast<Call>(i);
        }
    }
    return std::nullopt;
}

// A Read at 1250 with startMs 1000, handle 0x5a, 50 bytes wanted and returned and status 0 gives
// "250 ms  FT_Read(0x5a, wanted 50, returned 50) = 0". The subtraction is unsigned, so startMs
// must not be later than the record's time.
std::string logLine(const CallRecord& r, std::uint64_t startMs) {
    std::ostringstream out;
    out << r.timeMs - startMs << " ms  FT_" << callName(r.call) << '(';
    switch (r.call) {
    case Call::CreateDeviceInfoList:
        out << "count " << r.arg1;
        break;
    case Call::GetDeviceInfoDetail:
        out << "index " << r.arg1;
        break;
    default:
        // The stream stays in hex until told otherwise, so decimal is restored for the arguments
        // and status that follow.
        out << "0x" << std::hex << r.handle << std::dec;
    }
    switch (r.call) {
    case Call::OpenEx:
        out << ", \"" << r.text << "\", flags " << r.arg1;
        break;
    case Call::SetBitMode:
        out << std::hex << ", mask 0x" << r.arg1 << ", mode 0x" << r.arg2 << std::dec;
        break;
    case Call::SetTimeouts:
        out << ", read " << r.arg1 << " ms, write " << r.arg2 << " ms";
        break;
    case Call::Purge:
        out << ", mask " << r.arg1;
        break;
    case Call::Read:
        out << ", wanted " << r.arg1 << ", returned " << r.arg2;
        break;
    case Call::SetLatencyTimer:
        out << ", " << r.arg1 << " ms";
        break;
    case Call::SetUsbParameters:
        out << ", in " << r.arg1 << ", out " << r.arg2;
        break;
    case Call::GetQueueStatus:
        out << ", queued " << r.arg1;
        break;
    // Their first argument, already written, is all they show.
    case Call::EeProgram:
    case Call::Close:
    case Call::EeRead:
    case Call::CreateDeviceInfoList:
    case Call::GetDeviceInfoDetail:
        break;
    }
    out << ") = " << r.status << '\n';
    return out.str();
}

void writeLog(const std::vector<CallRecord>& log, std::ostream& out) {
    // front() needs a non-empty log.
    const std::uint64_t start = log.empty() ? 0 : log.front().timeMs;
    for (const CallRecord& r : log) {
        out << logLine(r, start);
    }
}

} // namespace d2xxCalls
