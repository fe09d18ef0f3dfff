// The library calls the simulated module receives, as a log (ADCBOARD_SIM_LOG): the same
// records and lines as the libftdi layer's ADCBOARD_LOG on a real module.
#pragma once

#include "usb/callLog.h"

namespace sim {

using d2xxCalls::Call;
using d2xxCalls::callKinds;
using d2xxCalls::callName;
using d2xxCalls::callNamed;
using d2xxCalls::CallRecord;
using d2xxCalls::writeLog;

} // namespace sim
