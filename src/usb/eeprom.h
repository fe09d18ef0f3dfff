// The EEPROM record that every run writes to the module.
#pragma once

#include "usb/d2xx.h"

// Filled by UsbDevice::programEeprom; every field it does not write stays 0.
extern FT_PROGRAM_DATA programData;
