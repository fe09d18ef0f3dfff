// What the layer tells a bench engineer who is looking for a fault, never on standard output
// (the tool's own lines there stay exactly as they are):
//
//   ADCBOARD_DEBUG=1     every libusb or libftdi error, by name, with the D2XX status it
//                        became, one line each on standard error
//   ADCBOARD_LOG=FILE    every D2XX call with its arguments, status and time (counted from
//                        the first call), one line each,
//                        in the format of the simulated bench's ADCBOARD_SIM_LOG, so that a
//                        run on a real module can be compared line by line with the same run
//                        on the simulated bench
#pragma once

#include "usb/callLog.h"
#include "usb/d2xx.h"
#include "usb/ftStatus.h"

#include <cstdint>
#include <string>

namespace libftdiLayer {

// The call log's records, in the simulated bench's form. arrive() takes arg1 and arg2 as
// CallRecord describes them.
using d2xxCalls::Call;
using d2xxCalls::CallRecord;

// A call has arrived on this thread: errors reported until it finishes name it.
CallRecord arrive(Call call, FT_HANDLE handle, std::uint32_t arg1 = 0, std::uint32_t arg2 = 0);
// The call returns `status`: it goes to the call log.
FT_STATUS finish(CallRecord& record, FT_STATUS status);

// With ADCBOARD_DEBUG=1: a libusb error (a LIBUSB_ERROR_ code) in `function` that the
// current call answers with `status`.
void reportLibusbError(const char* function, int code, FT_STATUS status);
// With ADCBOARD_DEBUG=1: a libftdi function that failed with its own code and message.
void reportLibftdiError(const char* function, int code, const char* message, FT_STATUS status);
// With ADCBOARD_DEBUG=1: any other line about the layer's work, from any thread.
void debugNote(const std::string& line);

// Once per process, whatever ADCBOARD_DEBUG says: the module's EEPROM now holds a CBUS
// setting that the chip takes only when it is next powered up.
void warnReplugNeeded();

} // namespace libftdiLayer
