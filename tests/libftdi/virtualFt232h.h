// A virtual UM232H on a mocked USB bus: umockdev puts its sysfs entry and its usbfs node in a
// testbed, and this class answers the usbfs ioctls that libusb sends to it (control and bulk
// URBs), so the tool's libftdi layer, libftdi1 and libusb all run unchanged above it.
//
// Behind the USB requests sits the simulated bench's own module model, sim::Bench: CBUS
// bit-bang requests drive its lines (and through them the ADC), bulk IN packets carry its
// receive stream, purges restart it, and the setting in force (descriptors, strings, CBUS
// functions) is the model's, taken from the EEPROM image at plug-in only. What is USB-specific
// lives here: the EEPROM as 128 words, the descriptors, the packet format (two modem-status
// bytes before the data of every packet).
//
// The ioctls arrive on umockdev's worker thread while the calling thread waits in ioctl().
// unplug() and replug() may be called from any thread, also while another thread waits in a
// request; bench() only while no request is in progress.
#pragma once

#include "platform/sim/bench.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace sim {

// The FT232H's EEPROM image as the chip reads it (93C56: 128 words, strings from byte 0xA0).
using Ft232hImage = std::array<std::uint8_t, 256>;

// What an FT232H EEPROM image holds, in the terms of the D2XX record.
struct Ft232hSetting {
    Eeprom eeprom;              // record fields and the three strings
    std::uint8_t chipType = 0;  // byte 0x1E: 0x46, 0x56 or 0x66 for a 93C46/56/66
    bool checksumValid = false; // the last word matches the chip's checksum of the others
};

// The chip's checksum over words 0..126.
std::uint16_t ft232hChecksum(const Ft232hImage& image);
// Lays out a record as the FT232H reads it (as FTDI's tools and libftdi write it).
Ft232hImage encodeFt232h(const Eeprom& eeprom);
// Reads an image back into record fields and strings.
Ft232hSetting decodeFt232h(const Ft232hImage& image);

class VirtualFt232h {
public:
    static constexpr const char* devNode = "/dev/bus/usb/001/002";

    // Creates a testbed (this process must run under umockdev's preload library) and plugs in
    // a module whose EEPROM holds the record of `scenario`.
    explicit VirtualFt232h(Bench::Scenario scenario);
    ~VirtualFt232h();
    VirtualFt232h(const VirtualFt232h&) = delete;
    VirtualFt232h& operator=(const VirtualFt232h&) = delete;

    // Out and back in: the chip loads its descriptors and CBUS setting from the EEPROM anew,
    // and the ADC it powers starts afresh.
    void replug();
    // Gone from the bus: it disappears from sysfs, and every request on a file still open on
    // its node fails with ENODEV, as usbfs answers for a disconnected device.
    void unplug();

    // The module model behind the USB requests.
    Bench& bench() { return bench_; }
    const Ft232hImage& eeprom() const { return eeprom_; }
    // EEPROM word writes received, and words stored (a write-protected part stores none).
    unsigned eepromWordWrites() const { return eepromWordWrites_; }
    void setEepromWriteProtected(bool on) { writeProtected_ = on; }
    unsigned char latencyTimerMs() const { return latencyMs_; }
    // The `packets`-th bulk IN packet from now fails on the bus (EPROTO): its data is lost and
    // the transfer it belonged to ends with an error, as after a burst of interference.
    void failBulkInPacket(unsigned packets) { failBulkIn_ = packets; }

private:
    struct Urb;
    static int onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    bool handleIoctl(UMockdevIoctlClient* client);
    void plugIn();
    void control(std::uint8_t* setup, std::uint8_t* data, int& actual, int& status);
    // A bulk IN request: its status (0, or -errno as usbfs gives it).
    int bulkIn(std::uint8_t* buffer, int capacity, int& actual);
    void openBench();
    void closeBench();
    void freeUrbs();

    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string sysPath_;
    std::mutex mutex_; // the model and the URBs, between umockdev's worker and unplug()
    bool attached_ = false;
    bool present_ = false;
    bool claimed_ = false;
    Bench bench_;
    FT_HANDLE benchHandle_ = nullptr;
    Ft232hImage eeprom_{};
    unsigned eepromWordWrites_ = 0;
    bool writeProtected_ = false;
    unsigned char latencyMs_ = 16;
    std::vector<Urb*> reapable_;
    std::atomic<unsigned> failBulkIn_{0}; // set by the test thread, counted by the worker
};

} // namespace sim
