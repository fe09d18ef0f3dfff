/*
 * Turns a D2XX status code into words through one switch, namesOf, which pairs the spelled name
 * with its plain text. The two public functions each return one half of that pair, so a code added
 * to the switch reaches both. The pointers lead to string literals, which last for the whole run
 * and must not be freed.
 */
#include "usb/ftStatus.h"

namespace {

struct StatusNames {
    const char* name;
    const char* text;
};

StatusNames namesOf(FT_STATUS status) {
    switch (status) {
    case FT_OK:
        return {"FT_OK", "no error"};
    case FT_INVALID_HANDLE:
        return {"FT_INVALID_HANDLE", "invalid handle"};
    case FT_DEVICE_NOT_FOUND:
        return {"FT_DEVICE_NOT_FOUND", "device not found"};
    case FT_DEVICE_NOT_OPENED:
        return {"FT_DEVICE_NOT_OPENED", "device not opened"};
    case FT_IO_ERROR:
        return {"FT_IO_ERROR", "I/O error"};
    case FT_INVALID_PARAMETER:
        return {"FT_INVALID_PARAMETER", "invalid parameter"};
    case FT_EEPROM_READ_FAILED:
        return {"FT_EEPROM_READ_FAILED", "EEPROM read failed"};
    case FT_EEPROM_WRITE_FAILED:
        return {"FT_EEPROM_WRITE_FAILED", "EEPROM write failed"};
    case FT_NOT_SUPPORTED:
        return {"FT_NOT_SUPPORTED", "not supported"};
    case FT_OTHER_ERROR:
        return {"FT_OTHER_ERROR", "driver error"};
    // A code without its own case still gets printable words, so callers never receive null.
    default:
        return {"FT_STATUS", "driver error"};
    }
}

} // namespace

const char* ftStatusName(FT_STATUS status) {
    return namesOf(status).name;
}

const char* ftStatusText(FT_STATUS status) {
    return namesOf(status).text;
}
