// The D2XX functions on Linux, carried out with libftdi1 over libusb-1.0.
//
// FTDI's own library is not used: each function keeps the meaning the tool relies on (the
// status codes, a read that waits for its whole count or its time-out, the version-5 EEPROM
// record) and does the work through libftdi1. Nothing here prints; the tool reports every
// status itself.
#include "platform/libftdi/eepromImage.h"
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

// D2XX and libftdi number the bit modes alike.
static_assert(FT_BITMODE_RESET == BITMODE_RESET && FT_BITMODE_CBUS_BITBANG == BITMODE_CBUS);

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
    if (!libftdiLayer::validRecord(data)) {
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
    const libftdiLayer::EepromWrite result = libftdiLayer::programEeprom(module->ftdi, *data);
    return result.status == FT_OK ? FT_OK : failure(*module, result.status);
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
