// The D2XX functions on Linux, carried out with libftdi1 over libusb-1.0.
//
// FTDI's own library is not used: each function keeps the meaning the tool relies on (the
// status codes, a read that waits for its whole count or its time-out, the version-5 EEPROM
// record) and does the work through libftdi1. Nothing here prints; the tool reports every
// status itself.
#include "usb/d2xx.h"
#include "util/clock.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr std::uint32_t openBySerialNumber = 1;

// The FT232H reports this device release whatever VID/PID its EEPROM gives it; libftdi takes
// the chip type from it too.
constexpr std::uint16_t ft232hRelease = 0x0900;

// The chip's latency timer after power-up, and what the vendor's driver leaves it at.
constexpr unsigned char defaultLatencyMs = 16;

// 93C56 as fitted to the UM232H: 128 words. libftdi reads the whole 256 bytes whatever the part.
constexpr int eepromBytes = 256;
constexpr std::size_t chipTypeByte = 0x1E;

// D2XX and libftdi number the bit modes alike.
static_assert(FT_BITMODE_RESET == BITMODE_RESET && FT_BITMODE_CBUS_BITBANG == BITMODE_CBUS);
// The FT232H CBUS function codes of the D2XX record are the chip's own, as libftdi's are.
static_assert(FT_232H_CBUS_TRISTATE == CBUSH_TRISTATE && FT_232H_CBUS_TXRXLED == CBUSH_TXRXLED &&
              FT_232H_CBUS_IOMODE == CBUSH_IOMODE);

// One open module. libftdi's context is not safe for two threads at once, so every use of it
// holds `io`; the handle's shared ownership keeps the module alive until the last call on it
// has returned, even when another thread closes the handle meanwhile.
struct Module {
    explicit Module(ftdi_context* context) : ftdi(context) {}
    ~Module() { ftdi_free(ftdi); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    std::mutex io;
    ftdi_context* const ftdi;
    // Set by FT_Close before it waits for `io`: a read in progress gives up at its next poll.
    std::atomic<bool> closing{false};
    bool usbOpen = true;             // ftdi_usb_close not yet called
    bool gone = false;               // the module has left the bus
    std::uint32_t readTimeoutMs = 0; // 0: a read waits for its whole count, as in D2XX
    std::uint32_t writeTimeoutMs = 0;
};

// Handles given out and not yet closed. A handle is a number, never an address: each open
// takes the next one, so a closed handle never becomes valid again, and a closed, foreign or
// garbage handle is answered with FT_INVALID_HANDLE and never dereferenced.
class Registry {
public:
    FT_HANDLE add(std::shared_ptr<Module> module) {
        const std::lock_guard lock(mutex_);
        const std::uintptr_t value = next_++;
        open_.emplace(value, std::move(module));
        return reinterpret_cast<FT_HANDLE>(value);
    }
    std::shared_ptr<Module> find(FT_HANDLE handle) {
        const std::lock_guard lock(mutex_);
        const auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == open_.end() ? nullptr : it->second;
    }
    std::shared_ptr<Module> remove(FT_HANDLE handle) {
        const std::lock_guard lock(mutex_);
        const auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == open_.end()) {
            return nullptr;
        }
        std::shared_ptr<Module> module = std::move(it->second);
        open_.erase(it);
        return module;
    }

private:
    std::mutex mutex_;
    std::map<std::uintptr_t, std::shared_ptr<Module>> open_;
    // Far from 0, so that a zeroed or small integer is never taken for a handle.
    std::uintptr_t next_ = 0xADC0001;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Whether the module is still on the bus. usbfs answers even a request that stays on the host
// (which driver holds the interface) with ENODEV once the device has been disconnected, so
// this costs no bus traffic. Once gone, a module stays gone: its next plug-in is a new device.
bool stillThere(Module& module) {
    if (!module.gone && libusb_kernel_driver_active(module.ftdi->usb_dev, module.ftdi->interface) ==
                            LIBUSB_ERROR_NO_DEVICE) {
        module.gone = true;
    }
    return !module.gone;
}

// The status of a failed libftdi call: `usual`, or FT_IO_ERROR when the failure was the
// module leaving the bus, as the vendor's driver answers every call on a removed device.
FT_STATUS failure(Module& module, FT_STATUS usual) {
    return stillThere(module) ? usual : FT_IO_ERROR;
}

// Held for every call that needs the module: the lock, and FT_INVALID_HANDLE or FT_IO_ERROR
// when the call cannot go ahead.
struct Use {
    explicit Use(Module& m) : module(m), lock(m.io) {
        if (!module.usbOpen) {
            status = FT_INVALID_HANDLE; // closed by another thread meanwhile
        } else if (!stillThere(module)) {
            status = FT_IO_ERROR;
        }
    }
    Module& module;
    std::lock_guard<std::mutex> lock;
    FT_STATUS status = FT_OK;
};

int timeoutForLibusb(std::uint32_t ms) {
    // libusb also takes 0 as "no time-out".
    return static_cast<int>(std::min<std::uint32_t>(ms, INT_MAX));
}

void closeUsb(ftdi_context* ftdi) {
    if (ftdi->usb_dev != nullptr) {
        libusb_close(ftdi->usb_dev);
        ftdi->usb_dev = nullptr;
    }
}

// ---- Opening ----

struct Strings {
    std::string description;
    std::string serialNumber;
};

std::optional<Strings> readStrings(ftdi_context* ftdi, libusb_device* device) {
    char description[256] = {};
    char serial[256] = {};
    const int result = ftdi_usb_get_strings(ftdi, device, nullptr, 0, description,
                                            sizeof description, serial, sizeof serial);
    closeUsb(ftdi); // not every failure path of libftdi closes the device again
    if (result < 0) {
        return std::nullopt;
    }
    return Strings{description, serial};
}

FT_STATUS openModule(const std::string& wanted, std::uint32_t flags, FT_HANDLE* handle) {
    ftdi_context* ftdi = ftdi_new();
    if (ftdi == nullptr) {
        // libusb could not start (no usbfs, no udev): there is no bus to find a module on.
        return FT_DEVICE_NOT_FOUND;
    }
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(ftdi->usb_ctx, &devices);
    if (count < 0) {
        ftdi_free(ftdi);
        return FT_DEVICE_NOT_FOUND;
    }
    // Any vendor and product ID: a module keeps being an FT232H whatever IDs its EEPROM gives.
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) < 0 ||
            descriptor.bcdDevice != ft232hRelease) {
            continue;
        }
        const auto strings = readStrings(ftdi, devices[i]);
        if (!strings) {
            // An FT232H that cannot be opened (permissions, another program has it): if no
            // other module matches, the caller learns that one may be there but unusable.
            status = FT_DEVICE_NOT_OPENED;
            continue;
        }
        const std::string& text =
            flags == FT_OPEN_BY_DESCRIPTION ? strings->description : strings->serialNumber;
        if (text != wanted) {
            continue;
        }
        // libftdi detaches the ftdi_sio serial driver, claims interface A, resets the chip's
        // serial engine and takes the chip type and packet size from the descriptors.
        if (ftdi_usb_open_dev(ftdi, devices[i]) < 0 || ftdi->type != TYPE_232H) {
            closeUsb(ftdi);
            status = FT_DEVICE_NOT_OPENED;
            continue;
        }
        libusb_free_device_list(devices, 1);
        *handle = registry().add(std::make_shared<Module>(ftdi));
        return FT_OK;
    }
    libusb_free_device_list(devices, 1);
    ftdi_free(ftdi);
    return status;
}

// ---- EEPROM ----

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

bool validRecord(const FT_PROGRAM_DATA* r) {
    // Layouts before version 5 have no FT232H fields to program the chip with.
    return r != nullptr && r->Signature1 == 0x00000000 && r->Signature2 == 0xFFFFFFFF &&
           r->Version >= 5 && r->Manufacturer != nullptr && r->ManufacturerId != nullptr &&
           r->Description != nullptr && r->SerialNumber != nullptr;
}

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

using Image = std::array<unsigned char, eepromBytes>;

std::optional<Image> readEeprom(ftdi_context* ftdi) {
    Image image{};
    if (ftdi_read_eeprom(ftdi) != 0 || ftdi_get_eeprom_buf(ftdi, image.data(), eepromBytes) != 0) {
        return std::nullopt;
    }
    return image;
}

FT_STATUS programEeprom(ftdi_context* ftdi, const FT_PROGRAM_DATA& record) {
    const auto held = readEeprom(ftdi);
    if (!held) {
        return FT_EEPROM_READ_FAILED;
    }
    // A blank or unrecognised part is taken to be the 93C56 the UM232H carries.
    int chip = (*held)[chipTypeByte];
    if (chip != 0x46 && chip != 0x56 && chip != 0x66) {
        chip = 0x56;
    }
    if (!applyRecord(ftdi, record, chip)) {
        return FT_INVALID_PARAMETER;
    }
    const int built = ftdi_eeprom_build(ftdi);
    if (built == -1) {
        return FT_EEPROM_WRITE_FAILED; // the strings do not fit the EEPROM
    }
    int size = 0;
    Image image{};
    if (built < 0 || ftdi_get_eeprom_value(ftdi, CHIP_SIZE, &size) != 0 || size <= 0 ||
        size > eepromBytes || ftdi_get_eeprom_buf(ftdi, image.data(), eepromBytes) != 0) {
        return FT_OTHER_ERROR;
    }
    const auto sizeBytes = static_cast<std::size_t>(size);
    // Every write wears the EEPROM: a module that already holds this image is left alone.
    if (std::equal(image.begin(), image.begin() + sizeBytes, held->begin())) {
        return FT_OK;
    }
    if (ftdi_write_eeprom(ftdi) != 0) {
        return FT_EEPROM_WRITE_FAILED;
    }
    // libftdi leaves the latency timer at the value it programs with; put back the chip's
    // default so that reads later in the run see data as promptly as before.
    if (ftdi_set_latency_timer(ftdi, defaultLatencyMs) != 0) {
        return FT_IO_ERROR;
    }
    const auto written = readEeprom(ftdi);
    if (!written) {
        return FT_EEPROM_READ_FAILED;
    }
    return std::equal(image.begin(), image.begin() + sizeBytes, written->begin())
               ? FT_OK
               : FT_EEPROM_WRITE_FAILED;
}

} // namespace

extern "C" {

FT_STATUS FT_API FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) {
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *handle = nullptr;
    if (arg == nullptr || (flags != FT_OPEN_BY_DESCRIPTION && flags != openBySerialNumber)) {
        return FT_INVALID_PARAMETER;
    }
    return openModule(static_cast<const char*>(arg), flags, handle);
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    const auto module = registry().find(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    switch (mode) {
    case BITMODE_RESET:
    case BITMODE_BITBANG:
    case BITMODE_MPSSE:
    case BITMODE_SYNCBB:
    case BITMODE_MCU:
    case BITMODE_OPTO:
    case BITMODE_CBUS:
    case BITMODE_SYNCFF:
        break;
    default:
        return FT_INVALID_PARAMETER;
    }
    const Use use(*module);
    if (use.status != FT_OK) {
        return use.status;
    }
    return ftdi_set_bitmode(module->ftdi, mask, mode) == 0 ? FT_OK : failure(*module, FT_IO_ERROR);
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                std::uint32_t writeTimeoutMs) {
    const auto module = registry().find(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    const Use use(*module);
    if (use.status != FT_OK) {
        return use.status;
    }
    module->readTimeoutMs = readTimeoutMs;
    module->writeTimeoutMs = writeTimeoutMs;
    // Control transfers (bit mode, purge, EEPROM) are bounded by the same times.
    module->ftdi->usb_read_timeout = timeoutForLibusb(readTimeoutMs);
    module->ftdi->usb_write_timeout = timeoutForLibusb(writeTimeoutMs);
    return FT_OK;
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    const auto module = registry().find(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) {
        return FT_INVALID_PARAMETER;
    }
    const Use use(*module);
    if (use.status != FT_OK) {
        return use.status;
    }
    // RX is the chip's queue towards the host (and libftdi's own read buffer), TX the queue
    // from the host: libftdi's tciflush and tcoflush, named after tcflush(3).
    int result = 0;
    if (mask == (FT_PURGE_RX | FT_PURGE_TX)) {
        result = ftdi_tcioflush(module->ftdi);
    } else if (mask == FT_PURGE_RX) {
        result = ftdi_tciflush(module->ftdi);
    } else {
        result = ftdi_tcoflush(module->ftdi);
    }
    return result == 0 ? FT_OK : failure(*module, FT_IO_ERROR);
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t bytesToRead,
                         std::uint32_t* bytesReturned) {
    // A failed read returns no bytes: a caller that keeps its count across reads must never
    // see the previous read's count again.
    if (bytesReturned != nullptr) {
        *bytesReturned = 0;
    }
    const auto module = registry().find(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (buffer == nullptr || bytesReturned == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    const Use use(*module);
    if (use.status != FT_OK) {
        return use.status;
    }
    ftdi_context* ftdi = module->ftdi;
    auto* out = static_cast<unsigned char*>(buffer);
    const bool waitForEver = module->readTimeoutMs == 0;
    const std::uint64_t deadline = monotonicMs() + module->readTimeoutMs;
    const int savedTimeout = ftdi->usb_read_timeout;
    FT_STATUS status = FT_OK;
    std::uint32_t received = 0;
    // Each bulk transfer blocks in libusb until the chip sends a packet: at once when it holds
    // a packet's worth, else when its latency timer runs out, with whatever it has (often only
    // its two status bytes, which libftdi strips). So an idle read costs one transfer per
    // latency period and never spins.
    while (received < bytesToRead) {
        if (module->closing || !module->usbOpen) {
            status = FT_INVALID_HANDLE; // closed by another thread meanwhile
            break;
        }
        const std::uint64_t now = monotonicMs();
        if (!waitForEver && now >= deadline) {
            break;
        }
        // No single transfer may outlast the read's own time-out.
        ftdi->usb_read_timeout =
            waitForEver ? 0 : timeoutForLibusb(static_cast<std::uint32_t>(deadline - now));
        const int want = static_cast<int>(std::min<std::uint32_t>(bytesToRead - received, INT_MAX));
        const int got = ftdi_read_data(ftdi, out + received, want);
        if (got == LIBUSB_ERROR_TIMEOUT) {
            continue; // nothing came in time; the deadline decides
        }
        if (got < 0) {
            status = failure(*module, FT_IO_ERROR);
            break;
        }
        received += static_cast<std::uint32_t>(got);
    }
    if (module->usbOpen) {
        ftdi->usb_read_timeout = savedTimeout;
    }
    *bytesReturned = status == FT_OK ? received : 0;
    return status;
}

FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    const auto module = registry().find(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (!validRecord(data)) {
        return FT_INVALID_PARAMETER;
    }
    const Use use(*module);
    if (use.status != FT_OK) {
        return use.status;
    }
    // The EEPROM layout libftdi builds depends on the chip type it found when opening.
    if (module->ftdi->type != TYPE_232H) {
        return FT_NOT_SUPPORTED;
    }
    const FT_STATUS status = programEeprom(module->ftdi, *data);
    return status == FT_OK ? FT_OK : failure(*module, status);
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    const auto module = registry().remove(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    module->closing = true;
    // A call in progress on another thread holds the module: wait for it. A read gives up at
    // its next transfer, within the chip's latency timer.
    const std::lock_guard lock(module->io);
    module->usbOpen = false;
    // The handle is released even when the module has gone from the bus. The context itself is
    // freed with the module, once no call holds it any more.
    return ftdi_usb_close(module->ftdi) == 0 ? FT_OK : FT_IO_ERROR;
}

} // extern "C"
