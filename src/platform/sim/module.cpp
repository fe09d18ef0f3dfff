/*
 * Keeps two copies of the module's settings, the one stored in its EEPROM and the one in force,
 * together with the state of one open session. program() writes only the stored copy, and plugIn()
 * copies it over the one in force. The CBUS line queries combine the pin functions in force with
 * the session's bit mode and mask, so a line is driven only when both agree.
 */
#include "platform/sim/module.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// ACBUS pins of CBUS bit-bang lines 0..3 on the FT232H.
constexpr unsigned linePin[4] = {5, 6, 8, 9};

std::uintptr_t token(FT_HANDLE handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

// The caller fills in both signature words before a read as well as before a write; a null record
// counts as invalid.
bool validSignature(const FT_PROGRAM_DATA* data) {
    return data != nullptr && data->Signature1 == 0x00000000 && data->Signature2 == 0xFFFFFFFF;
}

// Cuts text that does not fit and always terminates it: 20 characters into a buffer of 16 leave 15
// and the zero. `size` must be at least 1, or size - 1 wraps around.
void copyOut(const std::string& text, char* buffer, std::size_t size) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

} // namespace

Eeprom configuredEeprom() {
    Eeprom e;
    FT_PROGRAM_DATA& r = e.record;
    r.Signature1 = 0x00000000;
    r.Signature2 = 0xFFFFFFFF;
    r.Version = 5;
    r.VendorId = 0x0403;
    r.ProductId = 0x6014;
    r.MaxPower = 500;
    r.PnP = 1;
    r.RemoteWakeup = 1;
    r.PullDownEnable = 1;
    r.SerNumEnable = 1;
    r.USBVersion = 0x0200;
    r.Rev5 = 1;
    r.SerNumEnableH = 1;
    r.Cbus4H = FT_232H_CBUS_TXRXLED;
    r.Cbus5H = FT_232H_CBUS_IOMODE;
    r.Cbus6H = FT_232H_CBUS_IOMODE;
    r.Cbus8H = FT_232H_CBUS_IOMODE;
    r.Cbus9H = FT_232H_CBUS_IOMODE;
    r.IsFT1248H = 1;
    r.FT1248CpolH = 1;
    e.manufacturer = "FTDI";
    e.manufacturerId = "FT";
    e.description = "UM232H";
    e.serialNumber = "FT000001";
    return e;
}

Eeprom factoryEeprom() {
    Eeprom e = configuredEeprom();
    FT_PROGRAM_DATA& r = e.record;
    r.Cbus0H = r.Cbus1H = r.Cbus2H = r.Cbus3H = r.Cbus4H = FT_232H_CBUS_TRISTATE;
    r.Cbus5H = r.Cbus6H = r.Cbus7H = r.Cbus8H = r.Cbus9H = FT_232H_CBUS_TRISTATE;
    r.IsFT1248H = 0;
    r.FT1248CpolH = 0;
    return e;
}

std::array<std::uint8_t, 10> Eeprom::cbusFunctions() const {
    const FT_PROGRAM_DATA& r = record;
    return {r.Cbus0H, r.Cbus1H, r.Cbus2H, r.Cbus3H, r.Cbus4H,
            r.Cbus5H, r.Cbus6H, r.Cbus7H, r.Cbus8H, r.Cbus9H};
}

void Module::reset(const Eeprom& eeprom, bool present) {
    eeprom_ = eeprom;
    // plugIn() marks the module present, so the caller's `present` has to be stored after it.
    plugIn();
    present_ = present;
}

void Module::plugIn() {
    present_ = true;
    handle_ = 0;
    bitMode_ = FT_BITMODE_RESET;
    bitMask_ = 0;
    // The latency timer and transfer sizes keep their old values here; open() puts them back to
    // the defaults.
    readTimeoutMs_ = writeTimeoutMs_ = 0;
    inForce_ = eeprom_;
}

FT_STATUS Module::check(FT_HANDLE handle) const {
    // The test for 0 is needed because a null handle would otherwise equal the closed state.
    if (handle_ == 0 || token(handle) != handle_) {
        return FT_INVALID_HANDLE;
    }
    // Unplugging leaves handle_ set, so the session's own handle gets an I/O error until it is
    // closed or the module is plugged in again.
    return present_ ? FT_OK : FT_IO_ERROR;
}

FT_HANDLE Module::open() {
    // Each open takes a new number, so a handle from an earlier session no longer passes check().
    handle_ = nextHandle_++;
    bitMode_ = FT_BITMODE_RESET;
    bitMask_ = 0;
    readTimeoutMs_ = writeTimeoutMs_ = 0;
    latencyMs_ = defaultLatencyMs;
    inTransferSize_ = outTransferSize_ = defaultTransferSize;
    return reinterpret_cast<FT_HANDLE>(handle_);
}

void Module::setBitMode(std::uint8_t mask, std::uint8_t mode) {
    bitMode_ = mode;
    bitMask_ = mask;
}

void Module::setTimeouts(std::uint32_t readMs, std::uint32_t writeMs) {
    readTimeoutMs_ = readMs;
    writeTimeoutMs_ = writeMs;
}

void Module::setTransferSizes(std::uint32_t in, std::uint32_t out) {
    inTransferSize_ = in;
    outTransferSize_ = out;
}

bool Module::lineDriven(unsigned line) const {
    return line < 4 && present_ && bitMode_ == FT_BITMODE_CBUS_BITBANG &&
           inForce_.cbusFunctions()[linePin[line]] == FT_232H_CBUS_IOMODE &&
           ((bitMask_ >> (4 + line)) & 1);
}

bool Module::lineLevel(unsigned line) const {
    return lineDriven(line) ? ((bitMask_ >> line) & 1) != 0 : true;
}

FT_STATUS Module::program(const FT_PROGRAM_DATA* data) {
    if (!validSignature(data) || data->Manufacturer == nullptr || data->ManufacturerId == nullptr ||
        data->Description == nullptr || data->SerialNumber == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    // The manufacturer ID is left out of the sum. The configured strings take 4 + 6 + 8 = 18 of
    // the 48 characters; exactly 48 still fits, and a longer set fails before anything is stored.
    const std::size_t chars = std::strlen(data->Manufacturer) + std::strlen(data->Description) +
                              std::strlen(data->SerialNumber);
    if (chars > maxStringChars) {
        return FT_EEPROM_WRITE_FAILED;
    }
    // The chip keeps running on the setting in force; the new record takes effect at the next
    // plug-in.
    eeprom_.record = *data;
    eeprom_.manufacturer = data->Manufacturer;
    eeprom_.manufacturerId = data->ManufacturerId;
    eeprom_.description = data->Description;
    eeprom_.serialNumber = data->SerialNumber;
    eeprom_.record.Manufacturer = nullptr;
    eeprom_.record.ManufacturerId = nullptr;
    eeprom_.record.Description = nullptr;
    eeprom_.record.SerialNumber = nullptr;
    ++eeprom_.programCount;
    return FT_OK;
}

FT_STATUS Module::readEeprom(FT_PROGRAM_DATA* data) const {
    if (!validSignature(data) || data->Manufacturer == nullptr || data->ManufacturerId == nullptr ||
        data->Description == nullptr || data->SerialNumber == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    // Assigning the stored record overwrites the caller's four pointers with the nulls that
    // program() left there, so they are saved first and put back afterwards.
    char* manufacturer = data->Manufacturer;
    char* manufacturerId = data->ManufacturerId;
    char* description = data->Description;
    char* serialNumber = data->SerialNumber;
    *data = eeprom_.record;
    data->Manufacturer = manufacturer;
    data->ManufacturerId = manufacturerId;
    data->Description = description;
    data->SerialNumber = serialNumber;
    copyOut(eeprom_.manufacturer, manufacturer, manufacturerChars);
    copyOut(eeprom_.manufacturerId, manufacturerId, manufacturerIdChars);
    copyOut(eeprom_.description, description, descriptionChars);
    copyOut(eeprom_.serialNumber, serialNumber, serialNumberChars);
    return FT_OK;
}

} // namespace sim
