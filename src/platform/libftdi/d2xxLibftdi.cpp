// The D2XX functions on Linux, carried out with libftdi1 over libusb-1.0.
//
// FTDI's own library is not used: each function keeps the meaning the tool relies on (the
// status codes, a read that waits for its whole count or its time-out, the version-5 EEPROM
// record) and does the work through libftdi1. The tool reports every status itself; the layer
// writes nothing on standard output (see diagnostics.h for what it can say on standard error
// and in a call log).
#include "platform/libftdi/diagnostics.h"
#include "platform/libftdi/eepromImage.h"
#include "platform/libftdi/stream.h"
#include "usb/d2xx.h"
#include "util/clock.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace libftdiLayer;

namespace {

constexpr std::uint32_t openBySerialNumber = 1;

// The FT232H reports this device release whatever VID/PID its EEPROM gives it; libftdi takes
// the chip type from it too.
constexpr std::uint16_t ft232hRelease = 0x0900;
constexpr std::uint16_t ftdiVendorId = 0x0403;

// D2XX and libftdi number the bit modes alike.
static_assert(FT_BITMODE_RESET == BITMODE_RESET && FT_BITMODE_CBUS_BITBANG == BITMODE_CBUS);

// One open module. libftdi's context is not safe for two threads at once, so every use of it
// holds `io`; the handle's shared ownership keeps the module alive until the last call on it
// has returned, even when another thread closes the handle meanwhile.
struct Module {
    Module(ftdi_context* context, std::uint8_t busNumber, std::uint8_t address)
        : ftdi(context), bus(busNumber), deviceAddress(address) {}
    ~Module() { ftdi_free(ftdi); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    std::mutex io;
    ftdi_context* const ftdi;
    const std::uint8_t bus;           // where the module sits, for the device list
    const std::uint8_t deviceAddress; //
    // Set by FT_Close before it waits for `io`: a read in progress gives up at its next poll.
    std::atomic<bool> closing{false};
    bool usbOpen = true;             // ftdi_usb_close not yet called
    bool gone = false;               // the module has left the bus
    std::uint32_t readTimeoutMs = 0; // 0: a read waits for its whole count, as in D2XX
    std::uint32_t writeTimeoutMs = 0;
    // Once FT_SetUSBParameters has been called, reads take from its queue. Shared with a read
    // in progress, which waits on it without holding `io`.
    std::shared_ptr<Stream> stream;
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
    // The handle of the module this process has open at that place on the bus, if any.
    FT_HANDLE handleAt(std::uint8_t bus, std::uint8_t address) {
        const std::lock_guard lock(mutex_);
        for (const auto& [value, module] : open_) {
            if (module->bus == bus && module->deviceAddress == address) {
                return reinterpret_cast<FT_HANDLE>(value);
            }
        }
        return nullptr;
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
FT_STATUS failure(Module& module, const char* function, int code, FT_STATUS usual) {
    const FT_STATUS status = stillThere(module) ? usual : FT_IO_ERROR;
    if (module.gone) {
        reportLibusbError(function, LIBUSB_ERROR_NO_DEVICE, status);
    } else {
        reportLibftdiError(function, code, ftdi_get_error_string(module.ftdi), status);
    }
    return status;
}

// Held for every call that needs the module: the lock, and FT_INVALID_HANDLE or FT_IO_ERROR
// when the call cannot go ahead.
struct Use {
    explicit Use(Module& m) : module(m), lock(m.io) {
        if (!module.usbOpen) {
            status = FT_INVALID_HANDLE; // closed by another thread meanwhile
        } else if (!stillThere(module)) {
            status = FT_IO_ERROR;
            reportLibusbError("libusb_kernel_driver_active", LIBUSB_ERROR_NO_DEVICE, status);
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
        reportLibftdiError("ftdi_usb_get_strings", result, ftdi_get_error_string(ftdi),
                           FT_DEVICE_NOT_OPENED);
        return std::nullopt;
    }
    return Strings{description, serial};
}

// Where a device sits on the bus, for the debug lines: "bus 1 device 2 (0403:6014)".
std::string whereIs(libusb_device* device, const libusb_device_descriptor& descriptor) {
    char text[64];
    std::snprintf(text, sizeof text, "bus %u device %u (%04x:%04x)",
                  static_cast<unsigned>(libusb_get_bus_number(device)),
                  static_cast<unsigned>(libusb_get_device_address(device)),
                  static_cast<unsigned>(descriptor.idVendor),
                  static_cast<unsigned>(descriptor.idProduct));
    return text;
}

// With ADCBOARD_DEBUG=1, when no module was taken: what was on the bus, and why each FT232H
// (or other FTDI chip) seen there was not the one.
void reportNoModuleTaken(const std::string& wanted, std::uint32_t flags, std::size_t devices,
                         std::size_t ft232hs, const std::vector<std::string>& seen) {
    const char* by = flags == FT_OPEN_BY_DESCRIPTION ? "description" : "serial number";
    debugNote("no module with " + std::string(by) + " \"" + wanted +
              "\" was opened: " + std::to_string(devices) + " USB devices on the bus, " +
              std::to_string(ft232hs) + " of them FT232H");
    for (const std::string& line : seen) {
        debugNote("  " + line);
    }
    if (ft232hs == 0) {
        debugNote("  no FT232H at all: is the module plugged in (lsusb lists an FT232H as "
                  "0403:6014), and powered?");
    }
}

FT_STATUS openModule(const std::string& wanted, std::uint32_t flags, FT_HANDLE* handle) {
    ftdi_context* ftdi = ftdi_new();
    if (ftdi == nullptr) {
        // libusb could not start (no usbfs, no udev): there is no bus to find a module on.
        reportLibftdiError("ftdi_new", 0, "libusb_init failed", FT_DEVICE_NOT_FOUND);
        return FT_DEVICE_NOT_FOUND;
    }
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(ftdi->usb_ctx, &devices);
    if (count < 0) {
        reportLibusbError("libusb_get_device_list", static_cast<int>(count), FT_DEVICE_NOT_FOUND);
        ftdi_free(ftdi);
        return FT_DEVICE_NOT_FOUND;
    }
    // Any vendor and product ID: a module keeps being an FT232H whatever IDs its EEPROM gives.
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    std::vector<std::string> seen; // each FTDI chip passed over, and why
    std::size_t ft232hs = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) < 0) {
            continue;
        }
        if (descriptor.bcdDevice != ft232hRelease) {
            if (descriptor.idVendor == ftdiVendorId) {
                char release[8];
                std::snprintf(release, sizeof release, "%04x",
                              static_cast<unsigned>(descriptor.bcdDevice));
                seen.push_back(whereIs(devices[i], descriptor) +
                               ": an FTDI chip, but not an FT232H (release " + release + ")");
            }
            continue;
        }
        ++ft232hs;
        const std::string where = whereIs(devices[i], descriptor) + ": FT232H";
        const auto strings = readStrings(ftdi, devices[i]);
        if (!strings) {
            // An FT232H that cannot be opened (permissions, another program has it): if no
            // other module matches, the caller learns that one may be there but unusable.
            status = FT_DEVICE_NOT_OPENED;
            seen.push_back(where + ", its strings unreadable: no permission (the udev rule, "
                                   "plugdev) or in use by another program");
            continue;
        }
        const std::string named = where + " \"" + strings->description + "\", serial number \"" +
                                  strings->serialNumber + "\"";
        const std::string& text =
            flags == FT_OPEN_BY_DESCRIPTION ? strings->description : strings->serialNumber;
        if (text != wanted) {
            seen.push_back(named + ": not the " +
                           (flags == FT_OPEN_BY_DESCRIPTION ? "description" : "serial number") +
                           " asked for");
            continue;
        }
        // libftdi detaches the ftdi_sio serial driver, claims interface A, resets the chip's
        // serial engine and takes the chip type and packet size from the descriptors.
        const int opened = ftdi_usb_open_dev(ftdi, devices[i]);
        if (opened < 0 || ftdi->type != TYPE_232H) {
            reportLibftdiError("ftdi_usb_open_dev", opened, ftdi_get_error_string(ftdi),
                               FT_DEVICE_NOT_OPENED);
            seen.push_back(named + ": cannot be opened (" + ftdi_get_error_string(ftdi) +
                           "): in use by another program, or no permission");
            closeUsb(ftdi);
            status = FT_DEVICE_NOT_OPENED;
            continue;
        }
        const auto bus = libusb_get_bus_number(devices[i]);
        const auto address = libusb_get_device_address(devices[i]);
        libusb_free_device_list(devices, 1);
        *handle = registry().add(std::make_shared<Module>(ftdi, bus, address));
        return FT_OK;
    }
    libusb_free_device_list(devices, 1);
    ftdi_free(ftdi);
    reportNoModuleTaken(wanted, flags, static_cast<std::size_t>(count), ft232hs, seen);
    return status;
}

FT_STATUS openEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) {
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *handle = nullptr;
    if (arg == nullptr || (flags != FT_OPEN_BY_DESCRIPTION && flags != openBySerialNumber)) {
        return FT_INVALID_PARAMETER;
    }
    return openModule(static_cast<const char*>(arg), flags, handle);
}

// ---- Settings ----

FT_STATUS setBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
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
    const int result = ftdi_set_bitmode(module->ftdi, mask, mode);
    return result == 0 ? FT_OK : failure(*module, "ftdi_set_bitmode", result, FT_IO_ERROR);
}

FT_STATUS setTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs, std::uint32_t writeTimeoutMs) {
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

FT_STATUS purge(FT_HANDLE handle, std::uint32_t mask) {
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
    const char* function = "ftdi_tcoflush";
    if (mask == (FT_PURGE_RX | FT_PURGE_TX)) {
        function = "ftdi_tcioflush";
        result = ftdi_tcioflush(module->ftdi);
    } else if (mask == FT_PURGE_RX) {
        function = "ftdi_tciflush";
        result = ftdi_tciflush(module->ftdi);
    } else {
        result = ftdi_tcoflush(module->ftdi);
    }
    if ((mask & FT_PURGE_RX) != 0 && module->stream != nullptr) {
        module->stream->purge();
    }
    return result == 0 ? FT_OK : failure(*module, function, result, FT_IO_ERROR);
}

FT_STATUS setLatencyTimer(FT_HANDLE handle, std::uint8_t latencyMs) {
    const auto module = registry().find(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (latencyMs < 2) {
        return FT_INVALID_PARAMETER; // the vendor's driver takes 2..255 ms
    }
    const Use use(*module);
    if (use.status != FT_OK) {
        return use.status;
    }
    const int result = ftdi_set_latency_timer(module->ftdi, latencyMs);
    return result == 0 ? FT_OK : failure(*module, "ftdi_set_latency_timer", result, FT_IO_ERROR);
}

FT_STATUS setUsbParameters(FT_HANDLE handle, std::uint32_t inSize, std::uint32_t outSize) {
    const auto module = registry().find(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // Multiples of 64 bytes up to 64 KiB; the OUT size may be left at 0 (unchanged): the tool
    // sends no bulk data, so only the IN size matters.
    const auto valid = [](std::uint32_t size) {
        return size >= 64 && size <= 65536 && size % 64 == 0;
    };
    if (!valid(inSize) || (outSize != 0 && !valid(outSize))) {
        return FT_INVALID_PARAMETER;
    }
    std::shared_ptr<Stream> old;
    {
        const Use use(*module);
        if (use.status != FT_OK) {
            return use.status;
        }
        old = std::move(module->stream);
    }
    if (old != nullptr) {
        old->stop(); // without `io`: its callbacks may still be running
    }
    const Use use(*module);
    if (use.status != FT_OK) {
        return use.status;
    }
    int error = 0;
    module->stream = Stream::start(module->ftdi, inSize, error);
    if (module->stream == nullptr) {
        stillThere(*module);
        reportLibusbError("libusb_submit_transfer", error, FT_IO_ERROR);
        return FT_IO_ERROR;
    }
    return FT_OK;
}

// ---- Reading ----

FT_STATUS blockingRead(Module& module, unsigned char* out, std::uint32_t bytesToRead,
                       std::uint32_t& received) {
    ftdi_context* ftdi = module.ftdi;
    const bool waitForEver = module.readTimeoutMs == 0;
    const std::uint64_t deadline = monotonicMs() + module.readTimeoutMs;
    const int savedTimeout = ftdi->usb_read_timeout;
    FT_STATUS status = FT_OK;
    // Each bulk transfer blocks in libusb until the chip sends a packet: at once when it holds
    // a packet's worth, else when its latency timer runs out, with whatever it has (often only
    // its two status bytes, which libftdi strips). So an idle read costs one transfer per
    // latency period and never spins.
    while (received < bytesToRead) {
        if (module.closing) {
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
            // ftdi_read_data passes libusb's own error on.
            stillThere(module);
            status = FT_IO_ERROR;
            reportLibusbError("ftdi_read_data", got, status);
            break;
        }
        received += static_cast<std::uint32_t>(got);
    }
    ftdi->usb_read_timeout = savedTimeout;
    return status;
}

FT_STATUS read(FT_HANDLE handle, void* buffer, std::uint32_t bytesToRead,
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
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t received = 0;
    FT_STATUS status = FT_OK;
    std::shared_ptr<Stream> stream;
    std::uint32_t timeoutMs = 0;
    {
        const Use use(*module);
        stream = module->stream;
        // A module that has gone leaves what its stream queued to be read.
        if (use.status != FT_OK && (use.status != FT_IO_ERROR || stream == nullptr)) {
            return use.status;
        }
        timeoutMs = module->readTimeoutMs;
        if (stream == nullptr) {
            status = blockingRead(*module, out, bytesToRead, received);
        }
    }
    if (stream != nullptr) {
        // The queue is filled by the transfers: wait on it without holding the module, so
        // that a close from another thread can stop the stream and end this read.
        status = stream->read(out, bytesToRead, timeoutMs, received);
    }
    *bytesReturned = status == FT_OK ? received : 0;
    return status;
}

FT_STATUS getQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) {
    if (rxBytes != nullptr) {
        *rxBytes = 0;
    }
    const auto module = registry().find(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (rxBytes == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    const Use use(*module);
    if (use.status != FT_OK) {
        return use.status;
    }
    // Before streaming, the driver's queue is what libftdi has read ahead of the caller.
    *rxBytes = module->stream != nullptr
                   ? module->stream->queued()
                   : static_cast<std::uint32_t>(module->ftdi->readbuffer_remaining);
    return FT_OK;
}

// ---- EEPROM ----

FT_STATUS eeProgram(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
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
    const EepromWrite result = programEeprom(module->ftdi, *data);
    if (result.status != FT_OK) {
        return failure(*module, "ftdi_write_eeprom", 0, result.status);
    }
    if (result.cbusChanged) {
        // The chip took its CBUS setting from the EEPROM when it was plugged in and keeps it
        // until it is next powered up: this run's control-port writes cannot reach the ADC.
        warnReplugNeeded();
    }
    return FT_OK;
}

FT_STATUS eeRead(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    const auto module = registry().find(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (data == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    const Use use(*module);
    if (use.status != FT_OK) {
        return use.status;
    }
    if (module->ftdi->type != TYPE_232H) {
        return FT_NOT_SUPPORTED;
    }
    const FT_STATUS status = readRecord(module->ftdi, *data);
    return status == FT_OK || status == FT_INVALID_PARAMETER
               ? status
               : failure(*module, "ftdi_read_eeprom", 0, status);
}

// ---- Closing ----

FT_STATUS close(FT_HANDLE handle) {
    const auto module = registry().remove(handle);
    if (module == nullptr) {
        return FT_INVALID_HANDLE;
    }
    module->closing = true;
    std::shared_ptr<Stream> stream;
    {
        const std::lock_guard lock(module->io);
        stream = std::move(module->stream);
    }
    if (stream != nullptr) {
        // Ends a read waiting on the queue, cancels the transfers and waits for their last
        // callbacks, all before the device handle goes.
        stream->stop();
    }
    // A call in progress on another thread holds the module: wait for it. A blocking read
    // gives up at its next transfer, within the chip's latency timer.
    const std::lock_guard lock(module->io);
    module->usbOpen = false;
    // The handle is released even when the module has gone from the bus. The context itself is
    // freed with the module, once no call holds it any more.
    const int result = ftdi_usb_close(module->ftdi);
    if (result != 0) {
        const FT_STATUS status = FT_IO_ERROR;
        if (module->gone) {
            reportLibusbError("ftdi_usb_close", LIBUSB_ERROR_NO_DEVICE, status);
        } else {
            reportLibftdiError("ftdi_usb_close", result, ftdi_get_error_string(module->ftdi),
                               status);
        }
        return status;
    }
    return FT_OK;
}

// ---- The list of attached modules ----

struct DeviceInfo {
    std::uint32_t flags = 0;
    std::uint32_t id = 0;
    std::uint32_t locationId = 0;
    std::string serialNumber;
    std::string description;
    FT_HANDLE handle = nullptr;
};

std::mutex deviceListMutex;
std::vector<DeviceInfo> deviceList;

std::string stringDescriptor(libusb_device_handle* device, std::uint8_t index) {
    unsigned char text[256] = {};
    if (index == 0 ||
        libusb_get_string_descriptor_ascii(device, index, text, sizeof text - 1) < 0) {
        return {};
    }
    return reinterpret_cast<const char*>(text);
}

DeviceInfo describe(libusb_device* device, const libusb_device_descriptor& descriptor) {
    DeviceInfo info;
    const std::uint8_t bus = libusb_get_bus_number(device);
    info.id = static_cast<std::uint32_t>(descriptor.idVendor) << 16 | descriptor.idProduct;
    info.locationId = static_cast<std::uint32_t>(bus) << 4 | libusb_get_port_number(device);
    info.handle = registry().handleAt(bus, libusb_get_device_address(device));
    libusb_device_handle* opened = nullptr;
    const int result = libusb_open(device, &opened);
    if (result != 0) {
        // No access to its node (see the README's udev rule): unusable, as if open elsewhere.
        reportLibusbError("libusb_open", result, FT_DEVICE_NOT_OPENED);
        info.flags = FT_FLAGS_OPENED;
        return info;
    }
    info.description = stringDescriptor(opened, descriptor.iProduct);
    info.serialNumber = stringDescriptor(opened, descriptor.iSerialNumber);
    // Open elsewhere when its interface cannot be claimed. The serial driver ftdi_sio holds it
    // on most machines; opening detaches that one, so it does not count.
    if (info.handle != nullptr) {
        info.flags = FT_FLAGS_OPENED;
    } else if (libusb_kernel_driver_active(opened, 0) != 1) {
        if (libusb_claim_interface(opened, 0) == 0) {
            libusb_release_interface(opened, 0);
        } else {
            info.flags = FT_FLAGS_OPENED;
        }
    }
    libusb_close(opened);
    return info;
}

FT_STATUS createDeviceInfoList(std::uint32_t* count) {
    if (count == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *count = 0;
    libusb_context* context = nullptr;
    int result = libusb_init(&context);
    if (result != 0) {
        reportLibusbError("libusb_init", result, FT_OK);
        const std::lock_guard lock(deviceListMutex);
        deviceList.clear();
        return FT_OK; // no bus: no modules
    }
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(context, &devices);
    std::vector<DeviceInfo> found;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) == 0 &&
            descriptor.bcdDevice == ft232hRelease) {
            found.push_back(describe(devices[i], descriptor));
        }
    }
    if (n >= 0) {
        libusb_free_device_list(devices, 1);
    } else {
        reportLibusbError("libusb_get_device_list", static_cast<int>(n), FT_OK);
    }
    libusb_exit(context);
    const std::lock_guard lock(deviceListMutex);
    deviceList = std::move(found);
    *count = static_cast<std::uint32_t>(deviceList.size());
    return FT_OK;
}

void copyOut(void* to, std::size_t size, const std::string& text) {
    if (to != nullptr) {
        auto* chars = static_cast<char*>(to);
        const std::size_t length = std::min(text.size(), size - 1);
        std::memcpy(chars, text.data(), length);
        chars[length] = '\0';
    }
}

FT_STATUS getDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                              std::uint32_t* id, std::uint32_t* locationId, void* serialNumber,
                              void* description, FT_HANDLE* handle) {
    const std::lock_guard lock(deviceListMutex);
    if (index >= deviceList.size()) {
        return FT_DEVICE_NOT_FOUND;
    }
    const DeviceInfo& info = deviceList[index];
    const auto put = [](std::uint32_t* to, std::uint32_t value) {
        if (to != nullptr) {
            *to = value;
        }
    };
    put(flags, info.flags);
    put(type, FT_DEVICE_232H);
    put(id, info.id);
    put(locationId, info.locationId);
    copyOut(serialNumber, 16, info.serialNumber);
    copyOut(description, 64, info.description);
    if (handle != nullptr) {
        *handle = info.handle;
    }
    return FT_OK;
}

} // namespace

// Each entry point logs its call (ADCBOARD_LOG) with the arguments the simulated bench logs.
extern "C" {

FT_STATUS FT_API FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) {
    CallRecord record = arrive(Call::OpenEx, nullptr, flags);
    if ((flags == FT_OPEN_BY_DESCRIPTION || flags == openBySerialNumber) && arg != nullptr) {
        record.text = static_cast<const char*>(arg);
    }
    const FT_STATUS status = openEx(arg, flags, handle);
    record.handle = handle != nullptr ? reinterpret_cast<std::uintptr_t>(*handle) : 0;
    return finish(record, status);
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    CallRecord record = arrive(Call::SetBitMode, handle, mask, mode);
    return finish(record, setBitMode(handle, mask, mode));
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                std::uint32_t writeTimeoutMs) {
    CallRecord record = arrive(Call::SetTimeouts, handle, readTimeoutMs, writeTimeoutMs);
    return finish(record, setTimeouts(handle, readTimeoutMs, writeTimeoutMs));
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    CallRecord record = arrive(Call::Purge, handle, mask);
    return finish(record, purge(handle, mask));
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t bytesToRead,
                         std::uint32_t* bytesReturned) {
    CallRecord record = arrive(Call::Read, handle, bytesToRead);
    const FT_STATUS status = read(handle, buffer, bytesToRead, bytesReturned);
    record.arg2 = bytesReturned != nullptr ? *bytesReturned : 0;
    return finish(record, status);
}

FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    CallRecord record = arrive(Call::EeProgram, handle);
    return finish(record, eeProgram(handle, data));
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    CallRecord record = arrive(Call::Close, handle);
    return finish(record, close(handle));
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t latencyMs) {
    CallRecord record = arrive(Call::SetLatencyTimer, handle, latencyMs);
    return finish(record, setLatencyTimer(handle, latencyMs));
}

FT_STATUS FT_API FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inTransferSize,
                                     std::uint32_t outTransferSize) {
    CallRecord record = arrive(Call::SetUsbParameters, handle, inTransferSize, outTransferSize);
    return finish(record, setUsbParameters(handle, inTransferSize, outTransferSize));
}

FT_STATUS FT_API FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) {
    CallRecord record = arrive(Call::GetQueueStatus, handle);
    const FT_STATUS status = getQueueStatus(handle, rxBytes);
    record.arg1 = rxBytes != nullptr ? *rxBytes : 0;
    return finish(record, status);
}

FT_STATUS FT_API FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    CallRecord record = arrive(Call::EeRead, handle);
    return finish(record, eeRead(handle, data));
}

FT_STATUS FT_API FT_CreateDeviceInfoList(std::uint32_t* count) {
    CallRecord record = arrive(Call::CreateDeviceInfoList, nullptr);
    const FT_STATUS status = createDeviceInfoList(count);
    record.arg1 = count != nullptr ? *count : 0;
    return finish(record, status);
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags,
                                        std::uint32_t* type, std::uint32_t* id,
                                        std::uint32_t* locationId, void* serialNumber,
                                        void* description, FT_HANDLE* handle) {
    CallRecord record = arrive(Call::GetDeviceInfoDetail, nullptr, index);
    return finish(record, getDeviceInfoDetail(index, flags, type, id, locationId, serialNumber,
                                              description, handle));
}

} // extern "C"
