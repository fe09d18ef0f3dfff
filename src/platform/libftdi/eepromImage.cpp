#include "platform/libftdi/eepromImage.h"

#include <ftdi.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace libftdiLayer {

namespace {

constexpr std::size_t chipTypeByte = 0x1E;
// Words 0x0C..0x0E: the functions of ACBUS0..9, a nibble each.
constexpr std::size_t cbusBytes = 0x18;
constexpr std::size_t cbusBytesEnd = 0x1D;

// The chip's latency timer after power-up, and what the vendor's driver leaves it at.
constexpr unsigned char defaultLatencyMs = 16;

// The FT232H CBUS function codes of the D2XX record are the chip's own, as libftdi's are.
static_assert(FT_232H_CBUS_TRISTATE == CBUSH_TRISTATE && FT_232H_CBUS_TXRXLED == CBUSH_TXRXLED &&
              FT_232H_CBUS_IOMODE == CBUSH_IOMODE);

// D2XX gives drive strength in mA; libftdi as the chip's 2-bit code. 0 is what a record that
// never set the field holds: the chip's own default, 4 mA.
std::optional<int> driveCode(std::uint8_t mA) {
    switch (mA) {
    case 0:
    case 4:
        return DRIVE_4MA;
    case 8:
        return DRIVE_8MA;
    case 12:
        return DRIVE_12MA;
    case 16:
        return DRIVE_16MA;
    default:
        return std::nullopt;
    }
}

// Channel A's interface: at most one of the record's four mode flags may be set.
std::optional<int> channelType(const FT_PROGRAM_DATA& r) {
    if ((r.IsFifoH != 0) + (r.IsFifoTarH != 0) + (r.IsFastSerH != 0) + (r.IsFT1248H != 0) > 1) {
        return std::nullopt;
    }
    return r.IsFifoH      ? CHANNEL_IS_FIFO
           : r.IsFifoTarH ? CHANNEL_IS_CPU
           : r.IsFastSerH ? CHANNEL_IS_OPTO
           : r.IsFT1248H  ? CHANNEL_IS_FT1284 // libftdi's name for the FT1248 interface
                          : CHANNEL_IS_UART;
}

} // namespace

bool validRecord(const FT_PROGRAM_DATA* r) {
    // Layouts before version 5 have no FT232H fields to program the chip with.
    return r != nullptr && r->Signature1 == 0x00000000 && r->Signature2 == 0xFFFFFFFF &&
           r->Version >= 5 && r->Manufacturer != nullptr && r->ManufacturerId != nullptr &&
           r->Description != nullptr && r->SerialNumber != nullptr;
}

namespace {

// Fills libftdi's EEPROM settings from the record. The chip type byte is the one the module
// already holds, so a 93C56 stays a 93C56 (and the image is laid out for 256 bytes).
bool applyRecord(ftdi_context* ftdi, const FT_PROGRAM_DATA& r, int chip) {
    const auto type = channelType(r);
    const auto acDrive = driveCode(r.ACDriveCurrentH);
    const auto adDrive = driveCode(r.ADDriveCurrentH);
    const std::array<std::uint8_t, 10> cbus = {r.Cbus0H, r.Cbus1H, r.Cbus2H, r.Cbus3H, r.Cbus4H,
                                               r.Cbus5H, r.Cbus6H, r.Cbus7H, r.Cbus8H, r.Cbus9H};
    const bool cbusValid =
        std::all_of(cbus.begin(), cbus.end(), [](std::uint8_t f) { return f <= CBUSH_CLK7_5; });
    if (!type || !acDrive || !adDrive || !cbusValid) {
        return false;
    }
    // The strings: the serial number is written as given; the record's ManufacturerId is only
    // the prefix the vendor's tools build serial numbers from.
    if (ftdi_eeprom_initdefaults(ftdi, r.Manufacturer, r.Description, r.SerialNumber) != 0) {
        return false;
    }
    const std::pair<ftdi_eeprom_value, int> values[] = {
        {VENDOR_ID, r.VendorId},
        {PRODUCT_ID, r.ProductId},
        {MAX_POWER, r.MaxPower}, // libftdi stores mA and writes it in 2 mA units
        {SELF_POWERED, r.SelfPowered != 0},
        {REMOTE_WAKEUP, r.RemoteWakeup != 0},
        {IS_NOT_PNP, r.PnP == 0},
        {IN_IS_ISOCHRONOUS, r.IsoIn != 0},
        {OUT_IS_ISOCHRONOUS, r.IsoOut != 0},
        // The record has a general and an FT232H flag for each of these; either one asks for
        // the feature.
        {SUSPEND_PULL_DOWNS, r.PullDownEnable != 0 || r.PullDownEnableH != 0},
        {USE_SERIAL, r.SerNumEnable != 0 || r.SerNumEnableH != 0},
        // The FT232H always reports USB 2.0; libftdi keeps these for older chips only.
        {USE_USB_VERSION, r.USBVersionEnable != 0},
        {USB_VERSION, r.USBVersion},
        {CHANNEL_A_TYPE, *type},
        {CHANNEL_A_DRIVER, r.IsVCPH != 0}, // 0: D2XX, 1: virtual COM port
        {CLOCK_POLARITY, r.FT1248CpolH != 0},
        {DATA_ORDER, r.FT1248LsbH != 0},
        {FLOW_CONTROL, r.FT1248FlowControlH != 0},
        {POWER_SAVE, r.PowerSaveEnableH != 0},
        // Group 0 is the ACBUS, group 1 the ADBUS.
        {GROUP0_DRIVE, *acDrive},
        {GROUP0_SCHMITT, r.ACSchmittInputH != 0},
        {GROUP0_SLEW, r.ACSlowSlewH != 0},
        {GROUP1_DRIVE, *adDrive},
        {GROUP1_SCHMITT, r.ADSchmittInputH != 0},
        {GROUP1_SLEW, r.ADSlowSlewH != 0},
        {CHIP_TYPE, chip},
    };
    for (const auto& [name, value] : values) {
        if (ftdi_set_eeprom_value(ftdi, name, value) != 0) {
            return false;
        }
    }
    for (int i = 0; i < 10; ++i) {
        const auto name = static_cast<ftdi_eeprom_value>(CBUS_FUNCTION_0 + i);
        if (ftdi_set_eeprom_value(ftdi, name, cbus[static_cast<std::size_t>(i)]) != 0) {
            return false;
        }
    }
    return true;
}

std::optional<EepromImage> readEeprom(ftdi_context* ftdi) {
    EepromImage image{};
    if (ftdi_read_eeprom(ftdi) != 0 || ftdi_get_eeprom_buf(ftdi, image.data(), eepromBytes) != 0) {
        return std::nullopt;
    }
    return image;
}

} // namespace

EepromWrite programEeprom(ftdi_context* ftdi, const FT_PROGRAM_DATA& record) {
    const auto held = readEeprom(ftdi);
    if (!held) {
        return {FT_EEPROM_READ_FAILED};
    }
    // A blank or unrecognised part is taken to be the 93C56 the UM232H carries.
    int chip = (*held)[chipTypeByte];
    if (chip != 0x46 && chip != 0x56 && chip != 0x66) {
        chip = 0x56;
    }
    if (!applyRecord(ftdi, record, chip)) {
        return {FT_INVALID_PARAMETER};
    }
    const int built = ftdi_eeprom_build(ftdi);
    if (built == -1) {
        return {FT_EEPROM_WRITE_FAILED}; // the strings do not fit the EEPROM
    }
    int size = 0;
    EepromImage image{};
    if (built < 0 || ftdi_get_eeprom_value(ftdi, CHIP_SIZE, &size) != 0 || size <= 0 ||
        size > eepromBytes || ftdi_get_eeprom_buf(ftdi, image.data(), eepromBytes) != 0) {
        return {FT_OTHER_ERROR};
    }
    const auto sizeBytes = static_cast<std::size_t>(size);
    // Every write wears the EEPROM: a module that already holds this image is left alone.
    if (std::equal(image.begin(), image.begin() + sizeBytes, held->begin())) {
        return {FT_OK};
    }
    EepromWrite result{FT_OK, true,
                       !std::equal(image.begin() + cbusBytes, image.begin() + cbusBytesEnd,
                                   held->begin() + cbusBytes)};
    if (ftdi_write_eeprom(ftdi) != 0) {
        result.status = FT_EEPROM_WRITE_FAILED;
        return result;
    }
    // libftdi leaves the latency timer at the value it programs with; put back the chip's
    // default so that reads later in the run see data as promptly as before.
    if (ftdi_set_latency_timer(ftdi, defaultLatencyMs) != 0) {
        result.status = FT_IO_ERROR;
        return result;
    }
    const auto written = readEeprom(ftdi);
    if (!written) {
        result.status = FT_EEPROM_READ_FAILED;
    } else if (!std::equal(image.begin(), image.begin() + sizeBytes, written->begin())) {
        result.status = FT_EEPROM_WRITE_FAILED;
    }
    return result;
}

namespace {

std::uint8_t driveMilliamps(int code) {
    switch (code) {
    case DRIVE_8MA:
        return 8;
    case DRIVE_12MA:
        return 12;
    case DRIVE_16MA:
        return 16;
    default:
        return 4;
    }
}

// Copies `text` into a caller's buffer of `size` bytes, cut short if it must be.
void copyString(char* to, std::size_t size, const char* text) {
    const std::size_t length = std::min(std::strlen(text), size - 1);
    std::memcpy(to, text, length);
    to[length] = '\0';
}

} // namespace

FT_STATUS readRecord(ftdi_context* ftdi, FT_PROGRAM_DATA& r) {
    if (r.Manufacturer == nullptr || r.ManufacturerId == nullptr || r.Description == nullptr ||
        r.SerialNumber == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    if (ftdi_read_eeprom(ftdi) != 0 || ftdi_eeprom_decode(ftdi, 0) != 0) {
        return FT_EEPROM_READ_FAILED;
    }
    const auto value = [ftdi](ftdi_eeprom_value name) {
        int v = 0;
        ftdi_get_eeprom_value(ftdi, name, &v);
        return v;
    };
    r.Signature1 = 0x00000000;
    r.Signature2 = 0xFFFFFFFF;
    r.Version = 5;
    r.VendorId = static_cast<std::uint16_t>(value(VENDOR_ID));
    r.ProductId = static_cast<std::uint16_t>(value(PRODUCT_ID));
    r.MaxPower = static_cast<std::uint16_t>(value(MAX_POWER));
    r.PnP = value(IS_NOT_PNP) == 0;
    r.SelfPowered = value(SELF_POWERED) != 0;
    r.RemoteWakeup = value(REMOTE_WAKEUP) != 0;
    r.IsoIn = value(IN_IS_ISOCHRONOUS) != 0;
    r.IsoOut = value(OUT_IS_ISOCHRONOUS) != 0;
    r.PullDownEnable = r.PullDownEnableH = value(SUSPEND_PULL_DOWNS) != 0;
    r.SerNumEnable = r.SerNumEnableH = value(USE_SERIAL) != 0;
    r.USBVersion = 0x0200; // the FT232H always reports USB 2.0
    const int type = value(CHANNEL_A_TYPE);
    r.IsFifoH = type == CHANNEL_IS_FIFO;
    r.IsFifoTarH = type == CHANNEL_IS_CPU;
    r.IsFastSerH = type == CHANNEL_IS_OPTO;
    r.IsFT1248H = type == CHANNEL_IS_FT1284;
    r.IsVCPH = value(CHANNEL_A_DRIVER) != 0;
    r.FT1248CpolH = value(CLOCK_POLARITY) != 0;
    r.FT1248LsbH = value(DATA_ORDER) != 0;
    r.FT1248FlowControlH = value(FLOW_CONTROL) != 0;
    r.PowerSaveEnableH = value(POWER_SAVE) != 0;
    r.ACDriveCurrentH = driveMilliamps(value(GROUP0_DRIVE));
    r.ACSchmittInputH = value(GROUP0_SCHMITT) != 0;
    r.ACSlowSlewH = value(GROUP0_SLEW) != 0;
    r.ADDriveCurrentH = driveMilliamps(value(GROUP1_DRIVE));
    r.ADSchmittInputH = value(GROUP1_SCHMITT) != 0;
    r.ADSlowSlewH = value(GROUP1_SLEW) != 0;
    std::uint8_t* cbus[10] = {&r.Cbus0H, &r.Cbus1H, &r.Cbus2H, &r.Cbus3H, &r.Cbus4H,
                              &r.Cbus5H, &r.Cbus6H, &r.Cbus7H, &r.Cbus8H, &r.Cbus9H};
    for (int i = 0; i < 10; ++i) {
        *cbus[i] =
            static_cast<std::uint8_t>(value(static_cast<ftdi_eeprom_value>(CBUS_FUNCTION_0 + i)));
    }
    char manufacturer[128] = {};
    char description[128] = {};
    char serial[128] = {};
    if (ftdi_eeprom_get_strings(ftdi, manufacturer, sizeof manufacturer, description,
                                sizeof description, serial, sizeof serial) != 0) {
        return FT_EEPROM_READ_FAILED;
    }
    copyString(r.Manufacturer, 32, manufacturer);
    copyString(r.Description, 64, description);
    copyString(r.SerialNumber, 16, serial);
    // The chip has no field for it: the vendor's tools build serial numbers from this prefix,
    // so it is the serial number's leading letters.
    std::size_t prefix = 0;
    while (prefix < 15 && std::isalpha(static_cast<unsigned char>(serial[prefix])) != 0) {
        ++prefix;
    }
    serial[prefix] = '\0';
    copyString(r.ManufacturerId, 16, serial);
    return FT_OK;
}

} // namespace libftdiLayer
