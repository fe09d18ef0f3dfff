// The EEPROM record that every run writes to the module.
#pragma once

#include "usb/d2xx.h"

// Filled by UsbDevice::programEeprom; every field it does not write stays 0.
extern FT_PROGRAM_DATA programData;

// Writes the tool's configuration into `record`, field by field: the fields listed in
// programEeprom, the four strings pointing at constant texts; every other field is left alone.
void fillProgramData(FT_PROGRAM_DATA& record);
