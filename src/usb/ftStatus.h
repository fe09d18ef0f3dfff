// The D2XX status codes in words, for the messages of every program and layer.
#pragma once

#include "usb/d2xx.h"

// The status's name as the D2XX header spells it ("FT_DEVICE_NOT_FOUND"), for the debug lines
// that a bench engineer compares with the driver's documentation.
const char* ftStatusName(FT_STATUS status);
// The same in plain words ("device not found"), for a user's message.
const char* ftStatusText(FT_STATUS status);
