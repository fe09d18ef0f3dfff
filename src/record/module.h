// The recorder's dealings with the module beyond the fixed run's: what its EEPROM holds, and
// which modules are attached.
#pragma once

#include "usb/d2xx.h"

#include <cstdint>
#include <string>
#include <vector>

namespace record {

// An EEPROM as FT_EE_Read returns it, with the strings in buffers of its own.
struct EepromContents {
    FT_PROGRAM_DATA record{};
    char manufacturer[32]{};
    char manufacturerId[16]{};
    char description[64]{};
    char serialNumber[16]{};
};

// Reads the module's EEPROM; the driver's status.
FT_STATUS readEeprom(FT_HANDLE handle, EepromContents& contents);

// Whether the EEPROM holds the configuration the tool programs (usb/eeprom.h) in what matters
// to the bench: identity, strings, power, the CBUS functions, the interface and the driver.
// The fields of other chip families, the pads' electrical settings and the record's header are
// not compared.
bool eepromMatches(const EepromContents& contents, const FT_PROGRAM_DATA& wanted);
// Whether ACBUS5, 6, 8 and 9 are I/O lines (what the control port needs).
bool controlLinesSetUp(const FT_PROGRAM_DATA& record);

// Whether a module with this description is on the bus, from the driver's device list alone
// (nothing is opened).
enum class ModulePresence { Free, InUse, Absent, Unknown };
ModulePresence findModule(const char* description);

struct AttachedModule {
    std::uint32_t index;
    std::uint32_t type;
    bool openElsewhere;
    std::string serialNumber;
    std::string description;
    // FT232H not open elsewhere: its EEPROM read; linesSetUp says whether the CBUS lines are
    // set up for this bench.
    bool eepromRead = false;
    bool linesSetUp = false;
};

// Every module the driver lists; FT232H modules not in use are opened by serial number for a
// moment to read their EEPROM. Empty, with `status` set, when the list cannot be had.
std::vector<AttachedModule> listModules(FT_STATUS& status);

} // namespace record
