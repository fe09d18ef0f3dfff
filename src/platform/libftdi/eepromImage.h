// The FT232H's EEPROM in terms of the D2XX record: the record laid out by libftdi's EEPROM
// builder (and read back by its decoder), the compare before a write, the write and its
// verify.
#pragma once

#include "usb/d2xx.h"

#include <array>
#include <optional>

struct ftdi_context;

namespace libftdiLayer {

// 93C56 as fitted to the UM232H: 128 words. libftdi reads the whole 256 bytes whatever the part.
inline constexpr int eepromBytes = 256;
using EepromImage = std::array<unsigned char, eepromBytes>;

// Whether FT_EE_Program can take the record: the version-5 header and all four strings.
bool validRecord(const FT_PROGRAM_DATA* record);

struct EepromWrite {
    FT_STATUS status = FT_OK;
    bool written = false; // the EEPROM held something else and was rewritten
    // Written, and the CBUS functions of ACBUS0..9 differ from what the EEPROM held before:
    // the chip keeps driving its pins by the old setting until it is next powered up.
    bool cbusChanged = false;
};

// Builds the record's image, compares it with what the EEPROM holds and writes it only when
// they differ, then reads it back to verify.
EepromWrite programEeprom(ftdi_context* ftdi, const FT_PROGRAM_DATA& record);

// Reads the EEPROM into `record` and its four strings into the caller's buffers
// (Manufacturer 32, ManufacturerId 16, Description 64, SerialNumber 16 bytes).
FT_STATUS readRecord(ftdi_context* ftdi, FT_PROGRAM_DATA& record);

} // namespace libftdiLayer
