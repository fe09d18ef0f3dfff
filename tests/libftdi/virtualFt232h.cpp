#include "libftdi/virtualFt232h.h"

#include "util/clock.h"

#include <glib/gstdio.h>
#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr std::size_t stringArea = 0xA0; // FT232H: strings start here in a 256-byte part
constexpr std::uint16_t ft232hRelease = 0x0900;
constexpr unsigned maxPacket = 512; // high-speed bulk
constexpr std::uint8_t modemStatus[2] = {0x01, 0x60};

// FTDI vendor requests.
enum : std::uint8_t {
    sioReset = 0x00,
    sioSetLatency = 0x09,
    sioGetLatency = 0x0A,
    sioSetBitMode = 0x0B,
    sioReadPins = 0x0C,
    sioPollModemStatus = 0x05,
    sioReadEeprom = 0x90,
    sioWriteEeprom = 0x91,
    sioEraseEeprom = 0x92,
};
// Values of the reset request: the serial engine, the queue from the host, the queue to it.
constexpr std::uint16_t resetSio = 0, flushFromHost = 1, flushToHost = 2;

std::uint16_t word(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void putString(Ft232hImage& b, std::size_t& pos, const std::string& s, std::size_t offsetAt,
               bool flag80) {
    b[offsetAt] = static_cast<std::uint8_t>(flag80 ? (pos | 0x80) : pos);
    b[offsetAt + 1] = static_cast<std::uint8_t>(s.size() * 2 + 2);
    b[pos++] = static_cast<std::uint8_t>(s.size() * 2 + 2);
    b[pos++] = 0x03; // string descriptor
    for (const char c : s) {
        b[pos++] = static_cast<std::uint8_t>(c);
        b[pos++] = 0x00;
    }
}

std::string getString(const Ft232hImage& b, std::size_t offsetAt) {
    const std::size_t offset = b[offsetAt];
    const std::size_t length = b[offsetAt + 1];
    std::string s;
    for (std::size_t i = 2; i + 1 < length && offset + i < b.size(); i += 2) {
        s += static_cast<char>(b[offset + i]);
    }
    return s;
}

std::vector<std::uint8_t> stringDescriptor(const std::string& s) {
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * s.size()), 0x03};
    for (const char c : s) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

} // namespace

// ---- The EEPROM image ----

std::uint16_t ft232hChecksum(const Ft232hImage& image) {
    std::uint16_t checksum = 0xAAAA;
    for (std::size_t i = 0; i < image.size() / 2 - 1; ++i) {
        checksum = static_cast<std::uint16_t>(checksum ^ word(&image[2 * i]));
        checksum = static_cast<std::uint16_t>((checksum << 1) | (checksum >> 15));
    }
    return checksum;
}

Ft232hImage encodeFt232h(const Eeprom& e) {
    const FT_PROGRAM_DATA& r = e.record;
    Ft232hImage b{};
    b[0x00] = static_cast<std::uint8_t>((r.IsFifoH ? 0x01 : 0) | (r.IsFastSerH ? 0x02 : 0) |
                                        (r.IsFifoTarH ? 0x04 : 0) | (r.IsFT1248H ? 0x08 : 0) |
                                        (r.IsVCPH ? 0x10 : 0));
    b[0x01] = static_cast<std::uint8_t>((r.FT1248CpolH ? 0x01 : 0) | (r.FT1248LsbH ? 0x02 : 0) |
                                        (r.FT1248FlowControlH ? 0x04 : 0) |
                                        (r.PowerSaveEnableH ? 0x80 : 0));
    b[0x02] = static_cast<std::uint8_t>(r.VendorId);
    b[0x03] = static_cast<std::uint8_t>(r.VendorId >> 8);
    b[0x04] = static_cast<std::uint8_t>(r.ProductId);
    b[0x05] = static_cast<std::uint8_t>(r.ProductId >> 8);
    b[0x06] = static_cast<std::uint8_t>(ft232hRelease);
    b[0x07] = static_cast<std::uint8_t>(ft232hRelease >> 8);
    b[0x08] =
        static_cast<std::uint8_t>(0x80 | (r.SelfPowered ? 0x40 : 0) | (r.RemoteWakeup ? 0x20 : 0));
    b[0x09] = static_cast<std::uint8_t>(r.MaxPower / 2);
    const bool serial = r.SerNumEnable || r.SerNumEnableH;
    b[0x0A] = static_cast<std::uint8_t>((r.IsoIn ? 0x01 : 0) | (r.IsoOut ? 0x02 : 0) |
                                        (r.PullDownEnable || r.PullDownEnableH ? 0x04 : 0) |
                                        (serial ? 0x08 : 0));
    std::size_t pos = stringArea;
    putString(b, pos, e.manufacturer, 0x0E, false);
    putString(b, pos, e.description, 0x10, true);
    if (serial) {
        putString(b, pos, e.serialNumber, 0x12, true);
    }
    b[pos++] = 0x02; // legacy port name and PnP bytes
    b[pos++] = 0x03;
    b[pos++] = r.PnP ? 0 : 1;
    const auto cbus = e.cbusFunctions();
    for (std::size_t i = 0; i < 5; ++i) {
        b[0x18 + i] = static_cast<std::uint8_t>(cbus[2 * i] | (cbus[2 * i + 1] << 4));
    }
    b[0x1E] = 0x56;
    const std::uint16_t checksum = ft232hChecksum(b);
    b[0xFE] = static_cast<std::uint8_t>(checksum);
    b[0xFF] = static_cast<std::uint8_t>(checksum >> 8);
    return b;
}

Ft232hSetting decodeFt232h(const Ft232hImage& b) {
    Ft232hSetting s;
    FT_PROGRAM_DATA& r = s.eeprom.record;
    r.Signature2 = 0xFFFFFFFF;
    r.Version = 5;
    r.IsFifoH = b[0x00] & 0x01;
    r.IsFastSerH = (b[0x00] >> 1) & 1;
    r.IsFifoTarH = (b[0x00] >> 2) & 1;
    r.IsFT1248H = (b[0x00] >> 3) & 1;
    r.IsVCPH = (b[0x00] >> 4) & 1;
    r.FT1248CpolH = b[0x01] & 0x01;
    r.FT1248LsbH = (b[0x01] >> 1) & 1;
    r.FT1248FlowControlH = (b[0x01] >> 2) & 1;
    r.PowerSaveEnableH = (b[0x01] >> 7) & 1;
    r.VendorId = word(&b[0x02]);
    r.ProductId = word(&b[0x04]);
    r.SelfPowered = (b[0x08] >> 6) & 1;
    r.RemoteWakeup = (b[0x08] >> 5) & 1;
    r.MaxPower = static_cast<std::uint16_t>(b[0x09] * 2);
    r.IsoIn = b[0x0A] & 0x01;
    r.IsoOut = (b[0x0A] >> 1) & 1;
    r.PullDownEnableH = (b[0x0A] >> 2) & 1;
    r.SerNumEnableH = (b[0x0A] >> 3) & 1;
    r.USBVersion = 0x0200; // the FT232H always reports USB 2.0
    s.eeprom.manufacturer = getString(b, 0x0E);
    s.eeprom.description = getString(b, 0x10);
    if (r.SerNumEnableH) {
        s.eeprom.serialNumber = getString(b, 0x12);
    }
    const std::size_t last = r.SerNumEnableH ? 0x12 : 0x10;
    const std::size_t pnpAt = (b[last] & 0xFF) + b[last + 1] + 2;
    r.PnP = pnpAt < b.size() && b[pnpAt] == 0;
    std::uint8_t* cbus[10] = {&r.Cbus0H, &r.Cbus1H, &r.Cbus2H, &r.Cbus3H, &r.Cbus4H,
                              &r.Cbus5H, &r.Cbus6H, &r.Cbus7H, &r.Cbus8H, &r.Cbus9H};
    for (std::size_t i = 0; i < 10; ++i) {
        *cbus[i] = (b[0x18 + i / 2] >> (4 * (i % 2))) & 0x0F;
    }
    s.chipType = b[0x1E];
    s.checksumValid = word(&b[0xFE]) == ft232hChecksum(b);
    return s;
}

// ---- The module on the bus ----

struct VirtualFt232h::Urb {
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;
};

VirtualFt232h::VirtualFt232h(Bench::Scenario scenario) {
    bench_.reset(scenario);
    eeprom_ = encodeFt232h(bench_.eeprom());
    testbed_ = umockdev_testbed_new();
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
    if (scenario != Bench::Scenario::Absent) {
        plugIn();
    }
}

VirtualFt232h::~VirtualFt232h() {
    unplug();
    if (attached_) {
        umockdev_testbed_detach_ioctl(testbed_, devNode, nullptr);
    }
    freeUrbs();
    g_object_unref(handler_);
    g_object_unref(testbed_);
}

void VirtualFt232h::freeUrbs() {
    for (Urb* urb : reapable_) {
        g_object_unref(urb->urb);
        if (urb->buffer != nullptr) {
            g_object_unref(urb->buffer);
        }
        delete urb;
    }
    reapable_.clear();
}

void VirtualFt232h::plugIn() {
    // The chip reads its EEPROM at power-up: the module model holds what it read and takes it
    // as the setting in force, which the descriptors and the CBUS lines then follow.
    const std::uint32_t programmed = bench_.eeprom().programCount;
    bench_.eeprom() = decodeFt232h(eeprom_).eeprom;
    bench_.eeprom().programCount = programmed;
    bench_.replug();
    const FT_PROGRAM_DATA& r = bench_.inForce().record;
    const std::uint8_t serialIndex = r.SerNumEnableH ? 3 : 0;
    const std::uint8_t attributes =
        static_cast<std::uint8_t>(0x80 | (r.SelfPowered ? 0x40 : 0) | (r.RemoteWakeup ? 0x20 : 0));
    std::uint8_t descriptors[] = {
        // device: USB 2.0, vendor class, 64-byte control endpoint
        18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<std::uint8_t>(r.VendorId),
        static_cast<std::uint8_t>(r.VendorId >> 8), static_cast<std::uint8_t>(r.ProductId),
        static_cast<std::uint8_t>(r.ProductId >> 8), 0x00, 0x09, 1, 2, serialIndex, 1,
        // configuration 1, one interface
        9, 2, 32, 0, 1, 1, 0, attributes, static_cast<std::uint8_t>(r.MaxPower / 2),
        // interface A: two bulk endpoints
        9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2,
        // 0x81 IN, 0x02 OUT, 512 bytes
        7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x02, 2, 0x00, 0x02, 0};
    gchar* path = umockdev_testbed_add_device(
        testbed_, "usb", "1-1", nullptr, "busnum", "1\n", "devnum", "2\n", "speed", "480\n",
        "bConfigurationValue", "1\n", "dev", "189:1\n", nullptr, "DEVNAME", devNode, "DEVTYPE",
        "usb_device", "BUSNUM", "001", "DEVNUM", "002", nullptr);
    if (path == nullptr) {
        throw std::runtime_error("umockdev could not add the module");
    }
    sysPath_ = path;
    g_free(path);
    umockdev_testbed_set_attribute_binary(testbed_, sysPath_.c_str(), "descriptors", descriptors,
                                          sizeof descriptors);
    // umockdev maps the device number but leaves the node itself to us: libusb opens it.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string node = std::string(root) + devNode;
    g_free(root);
    gchar* dir = g_path_get_dirname(node.c_str());
    g_mkdir_with_parents(dir, 0755);
    g_free(dir);
    g_file_set_contents(node.c_str(), "", 0, nullptr);
    // The handler stays attached while the module is out, so that the files a program still
    // has open on the node get the kernel's answers for a device that has gone.
    GError* error = nullptr;
    if (!attached_ && !umockdev_testbed_attach_ioctl(testbed_, devNode, handler_, &error)) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("umockdev could not attach the ioctl handler: " + message);
    }
    attached_ = true;
    const std::lock_guard lock(mutex_);
    present_ = true;
}

void VirtualFt232h::unplug() {
    const std::lock_guard lock(mutex_);
    if (!present_) {
        return;
    }
    present_ = false;
    claimed_ = false;
    closeBench();
    bench_.unplug();
    umockdev_testbed_remove_device(testbed_, sysPath_.c_str());
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    g_remove((std::string(root) + devNode).c_str());
    g_free(root);
}

void VirtualFt232h::replug() {
    unplug();
    // Whatever the old device's files had not reaped went with it.
    freeUrbs();
    plugIn();
}

void VirtualFt232h::openBench() {
    if (benchHandle_ == nullptr) {
        // The description in force is the one the module answers to.
        std::string description = bench_.activeDescription();
        if (bench_.openEx(description.data(), FT_OPEN_BY_DESCRIPTION, &benchHandle_) != FT_OK) {
            benchHandle_ = nullptr;
        }
    }
}

void VirtualFt232h::closeBench() {
    if (benchHandle_ != nullptr) {
        bench_.close(benchHandle_);
        benchHandle_ = nullptr;
    }
}

int VirtualFt232h::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<VirtualFt232h*>(self)->handleIoctl(client) ? TRUE : FALSE;
}

bool VirtualFt232h::handleIoctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::lock_guard lock(mutex_);
    if (!present_ && !((request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) &&
                       !reapable_.empty())) {
        // As usbfs answers for a device that has been disconnected: what had completed can
        // still be reaped, every other request fails.
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
        const std::uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(data->data, &caps, sizeof caps);
        g_object_unref(data);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
        // One program at a time: the kernel refuses a second claim of the interface.
        if (claimed_) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return true;
        }
        claimed_ = true;
        openBench();
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    case USBDEVFS_RELEASEINTERFACE:
        claimed_ = false;
        closeBench();
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        // No kernel driver (ftdi_sio) is bound to the interface.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return true;
    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* urbData =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        UMockdevIoctlData* buffer =
            urb->buffer_length > 0
                ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                              static_cast<gsize>(urb->buffer_length), nullptr)
                : nullptr;
        std::uint8_t* bytes = buffer != nullptr ? buffer->data : nullptr;
        int actual = 0;
        int status = 0;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL && bytes != nullptr && urb->buffer_length >= 8) {
            control(bytes, bytes + 8, actual, status);
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & 0x80) != 0) {
            status = bulkIn(bytes, urb->buffer_length, actual);
        } else {
            actual = urb->buffer_length; // bulk OUT: the chip takes everything
        }
        urb->actual_length = actual;
        urb->status = status;
        reapable_.push_back(new Urb{urbData, buffer});
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        if (reapable_.empty()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return true;
        }
        Urb* urb = reapable_.front();
        reapable_.erase(reapable_.begin());
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        // The client's pointer is set to its own URB, whose status, length and (for IN) data
        // are copied back when the ioctl completes.
        umockdev_ioctl_data_set_ptr(data, 0, urb->urb);
        g_object_unref(data);
        g_object_unref(urb->urb);
        if (urb->buffer != nullptr) {
            g_object_unref(urb->buffer);
        }
        delete urb;
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_DISCARDURB:
        // Every URB completes as it is submitted: none is left to cancel.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return true;
    }
}

void VirtualFt232h::control(std::uint8_t* setup, std::uint8_t* data, int& actual, int& status) {
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint16_t value = word(setup + 2);
    const std::uint16_t index = word(setup + 4);
    const std::uint16_t length = word(setup + 6);
    std::vector<std::uint8_t> reply;
    bool handled = true;
    if (requestType == 0x80 && request == 6) { // GET_DESCRIPTOR
        const Eeprom& e = bench_.inForce();
        switch (value & 0xFF) {
        case 0:
            reply = {4, 3, 0x09, 0x04}; // US English only
            break;
        case 1:
            reply = stringDescriptor(e.manufacturer);
            break;
        case 2:
            reply = stringDescriptor(e.description);
            break;
        case 3:
            reply = stringDescriptor(e.serialNumber);
            break;
        default:
            handled = false;
        }
        if ((value >> 8) != 3) {
            handled = false; // device and configuration descriptors come from sysfs
        }
    } else if (requestType == 0x40) {
        switch (request) {
        case sioReset:
            if (value == flushToHost && benchHandle_ != nullptr) {
                bench_.purge(benchHandle_, FT_PURGE_RX);
            } else if (value == flushFromHost && benchHandle_ != nullptr) {
                bench_.purge(benchHandle_, FT_PURGE_TX);
            } else if (value != resetSio && value != flushToHost && value != flushFromHost) {
                handled = false;
            }
            break;
        case sioSetLatency:
            latencyMs_ = static_cast<unsigned char>(value);
            break;
        case sioSetBitMode:
            if (benchHandle_ != nullptr) {
                bench_.setBitMode(benchHandle_, static_cast<std::uint8_t>(value),
                                  static_cast<std::uint8_t>(value >> 8));
            }
            break;
        case sioWriteEeprom:
            ++eepromWordWrites_;
            if (!writeProtected_) {
                eeprom_[2 * (index & 0x7F)] = static_cast<std::uint8_t>(value);
                eeprom_[2 * (index & 0x7F) + 1] = static_cast<std::uint8_t>(value >> 8);
            }
            break;
        case sioEraseEeprom:
            if (!writeProtected_) {
                eeprom_.fill(0xFF);
            }
            break;
        default:
            // Modem and flow control, baud rate, line properties, event and error characters:
            // accepted, and of no consequence on a bit-banged CBUS.
            handled = request <= 0x07;
        }
    } else if (requestType == 0xC0) {
        switch (request) {
        case sioPollModemStatus:
            reply = {modemStatus[0], modemStatus[1]};
            break;
        case sioGetLatency:
            reply = {latencyMs_};
            break;
        case sioReadPins:
            reply = {0xFF};
            break;
        case sioReadEeprom:
            reply = {eeprom_[2 * (index & 0x7F)], eeprom_[2 * (index & 0x7F) + 1]};
            break;
        default:
            handled = false;
        }
    } else {
        handled = false;
    }
    if (!handled) {
        status = -EPIPE; // the chip stalls requests it does not know
        actual = 0;
        return;
    }
    actual = static_cast<int>(std::min<std::size_t>(reply.size(), length));
    std::copy_n(reply.begin(), actual, data);
}

int VirtualFt232h::bulkIn(std::uint8_t* buffer, int capacity, int& actual) {
    // The chip sends a packet as soon as it holds a full packet's payload, or when its latency
    // timer runs out with less (at least its two modem-status bytes); the transfer ends with
    // the first packet that is not full. Waiting passes the model's time (the clock of
    // util/clock.h), so a read of an idle module costs one latency period per transfer.
    // A packet is as long as the chip makes it, whatever room the host's buffer has left: a
    // buffer that cannot take a whole packet overflows (the host keeps what fits, the rest of
    // the packet is lost), as on a real high-speed bus.
    int pos = 0;
    std::uint32_t waitedMs = 0;
    const std::uint32_t payload = maxPacket - 2;
    while (buffer != nullptr && pos < capacity) {
        const std::uint32_t available = benchHandle_ != nullptr ? bench_.queuedBytes() : 0;
        if (available < payload && waitedMs < latencyMs_) {
            // With the ADC detached nothing more can come before the timer runs out.
            const std::uint32_t step =
                benchHandle_ != nullptr && bench_.adcAttached() ? 1 : latencyMs_ - waitedMs;
            sleepMs(step);
            waitedMs += step;
            continue;
        }
        std::uint8_t packet[maxPacket] = {modemStatus[0], modemStatus[1]};
        std::uint32_t count = std::min(available, payload);
        if (count > 0) {
            std::uint32_t got = 0;
            bench_.read(benchHandle_, packet + 2, count, &got);
            count = got;
        }
        const int length = 2 + static_cast<int>(count);
        if (failBulkIn_.load() > 0 && failBulkIn_.fetch_sub(1) == 1) {
            // A bus error the host controller's retries did not get past: the packet is lost.
            actual = pos;
            return -EPROTO;
        }
        const int fits = std::min(length, capacity - pos);
        std::memcpy(buffer + pos, packet, static_cast<std::size_t>(fits));
        pos += fits;
        if (fits < length) {
            actual = pos;
            return -EOVERFLOW;
        }
        if (count < payload) {
            break;
        }
        waitedMs = 0;
    }
    actual = pos;
    return 0;
}

} // namespace sim
