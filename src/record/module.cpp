#include "record/module.h"

#include <cstring>

namespace record {

namespace {
constexpr std::uint32_t openBySerialNumber = 1;

bool sameText(const char* held, const char* wanted) {
    return wanted != nullptr && std::strcmp(held, wanted) == 0;
}
} // namespace

FT_STATUS readEeprom(FT_HANDLE handle, EepromContents& contents) {
    contents.record = FT_PROGRAM_DATA{};
    contents.record.Signature1 = 0x00000000;
    contents.record.Signature2 = 0xFFFFFFFF;
    contents.record.Version = 5;
    contents.record.Manufacturer = contents.manufacturer;
    contents.record.ManufacturerId = contents.manufacturerId;
    contents.record.Description = contents.description;
    contents.record.SerialNumber = contents.serialNumber;
    const FT_STATUS status = FT_EE_Read(handle, &contents.record);
    // Whatever the driver wrote, the strings end inside their buffers.
    contents.manufacturer[sizeof contents.manufacturer - 1] = '\0';
    contents.manufacturerId[sizeof contents.manufacturerId - 1] = '\0';
    contents.description[sizeof contents.description - 1] = '\0';
    contents.serialNumber[sizeof contents.serialNumber - 1] = '\0';
    return status;
}

bool controlLinesSetUp(const FT_PROGRAM_DATA& r) {
    return r.Cbus5H == FT_232H_CBUS_IOMODE && r.Cbus6H == FT_232H_CBUS_IOMODE &&
           r.Cbus8H == FT_232H_CBUS_IOMODE && r.Cbus9H == FT_232H_CBUS_IOMODE;
}

bool eepromMatches(const EepromContents& contents, const FT_PROGRAM_DATA& w) {
    const FT_PROGRAM_DATA& r = contents.record;
    const bool strings = sameText(contents.manufacturer, w.Manufacturer) &&
                         sameText(contents.manufacturerId, w.ManufacturerId) &&
                         sameText(contents.description, w.Description) &&
                         sameText(contents.serialNumber, w.SerialNumber);
    const bool device = r.VendorId == w.VendorId && r.ProductId == w.ProductId &&
                        r.MaxPower == w.MaxPower && r.SelfPowered == w.SelfPowered &&
                        r.RemoteWakeup == w.RemoteWakeup && r.PullDownEnable == w.PullDownEnable &&
                        r.SerNumEnableH == w.SerNumEnableH;
    // The FT232H block from the CBUS functions (Cbus0H) to PowerSaveEnableH, as one run of
    // bytes: the ten ACBUS functions, the interface mode (FT1248, clock polarity, bit order,
    // flow control) and the driver (D2XX or virtual COM port). The pads' drive, slew and
    // Schmitt settings before them are not compared: the record leaves them 0, which the chip
    // keeps as its own defaults (4 mA drive), so they would never match.
    const auto* held = reinterpret_cast<const std::uint8_t*>(&r.Cbus0H);
    const auto* wanted = reinterpret_cast<const std::uint8_t*>(&w.Cbus0H);
    const std::size_t block =
        offsetof(FT_PROGRAM_DATA, PowerSaveEnableH) + 1 - offsetof(FT_PROGRAM_DATA, Cbus0H);
    return strings && device && std::memcmp(held, wanted, block) == 0;
}

namespace {

// One entry of the driver's device list, its strings terminated whatever the driver wrote.
struct DeviceDetail {
    std::uint32_t flags = 0;
    std::uint32_t type = 0;
    char serial[16]{};
    char description[64]{};
};

bool deviceDetail(std::uint32_t index, DeviceDetail& d) {
    std::uint32_t id = 0;
    std::uint32_t location = 0;
    FT_HANDLE handle = nullptr;
    if (FT_GetDeviceInfoDetail(index, &d.flags, &d.type, &id, &location, d.serial, d.description,
                               &handle) != FT_OK) {
        return false;
    }
    d.serial[sizeof d.serial - 1] = '\0';
    d.description[sizeof d.description - 1] = '\0';
    return true;
}

} // namespace

ModulePresence findModule(const char* description) {
    std::uint32_t count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK) {
        return ModulePresence::Unknown;
    }
    ModulePresence found = ModulePresence::Absent;
    for (std::uint32_t i = 0; i < count; ++i) {
        DeviceDetail d;
        if (!deviceDetail(i, d)) {
            return ModulePresence::Unknown;
        }
        if (sameText(d.description, description)) {
            if ((d.flags & FT_FLAGS_OPENED) == 0) {
                return ModulePresence::Free;
            }
            found = ModulePresence::InUse;
        }
    }
    return found;
}

std::vector<AttachedModule> listModules(FT_STATUS& status) {
    std::vector<AttachedModule> modules;
    std::uint32_t count = 0;
    status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK) {
        return modules;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        DeviceDetail d;
        if (!deviceDetail(i, d)) {
            continue;
        }
        AttachedModule m{i, d.type, (d.flags & FT_FLAGS_OPENED) != 0, d.serial, d.description};
        if (d.type == FT_DEVICE_232H && !m.openElsewhere) {
            FT_HANDLE opened = nullptr;
            if (FT_OpenEx(d.serial, openBySerialNumber, &opened) == FT_OK) {
                EepromContents contents;
                if (readEeprom(opened, contents) == FT_OK) {
                    m.eepromRead = true;
                    m.linesSetUp = controlLinesSetUp(contents.record);
                }
                FT_Close(opened);
            }
        }
        modules.push_back(std::move(m));
    }
    return modules;
}

} // namespace record
