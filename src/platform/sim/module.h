// The simulated UM232H module: what its EEPROM holds, the setting the chip took from it when
// it was plugged in, whether it is on the bus, and the state of the one session that may have
// it open (bit mode, time-outs, latency timer, USB transfer size).
//
// A real FT232H reads its EEPROM only at power-up. Programming the EEPROM therefore changes
// what the EEPROM holds (eeprom()) but not the setting in force (inForce()): a new description,
// serial number or CBUS function takes effect at the next plug-in, never at an open.
#pragma once

#include "usb/d2xx.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// What the module's EEPROM holds: the record as last programmed, with its four strings copied
// out (the record's own string pointers are cleared, as they pointed into the caller).
struct Eeprom {
    FT_PROGRAM_DATA record{};
    std::string manufacturer;
    std::string manufacturerId;
    std::string description;
    std::string serialNumber;
    std::uint32_t programCount = 0; // how often FT_EE_Program wrote it (EEPROM wear)

    // The CBUS function of ACBUS0..ACBUS9 (Cbus0H..Cbus9H).
    std::array<std::uint8_t, 10> cbusFunctions() const;
};

// The record as this tool programs it, and as a module that went through one run holds it.
Eeprom configuredEeprom();
// A module as it ships: same identity, but no CBUS pin in I/O mode and no FT1248 set-up.
Eeprom factoryEeprom();

class Module {
public:
    // Combined length of manufacturer, description and serial number that fits the string
    // area of the FT232H's EEPROM; a longer set fails to program.
    static constexpr std::size_t maxStringChars = 48;
    // Buffer sizes the vendor's library expects behind the record's string pointers when it
    // reads the EEPROM, terminating zero included.
    static constexpr std::size_t manufacturerChars = 32;
    static constexpr std::size_t manufacturerIdChars = 16;
    static constexpr std::size_t descriptionChars = 64;
    static constexpr std::size_t serialNumberChars = 16;
    // The library's defaults at every open.
    static constexpr std::uint8_t defaultLatencyMs = 16;
    static constexpr std::uint32_t defaultTransferSize = 4096;

    // A module whose EEPROM holds `eeprom`, plugged in when `present`.
    void reset(const Eeprom& eeprom, bool present);
    // A plug-in: no handle survives and the chip takes its setting from the EEPROM.
    void plugIn();
    void unplug() { present_ = false; }
    bool present() const { return present_; }

    const Eeprom& eeprom() const { return eeprom_; }
    Eeprom& eeprom() { return eeprom_; }
    // The setting in force: what the EEPROM held at the last plug-in.
    const Eeprom& inForce() const { return inForce_; }

    // ---- The session ----
    bool isOpen() const { return handle_ != 0; }
    FT_HANDLE handle() const { return reinterpret_cast<FT_HANDLE>(handle_); }
    // FT_OK if a call on `handle` may go ahead; FT_INVALID_HANDLE for anything but the open
    // session's handle, FT_IO_ERROR when the module has gone from under it.
    FT_STATUS check(FT_HANDLE handle) const;
    // Opens a session with the library's defaults; returns its handle.
    FT_HANDLE open();
    void close() { handle_ = 0; }

    void setBitMode(std::uint8_t mask, std::uint8_t mode);
    std::uint8_t bitMode() const { return bitMode_; }
    void setTimeouts(std::uint32_t readMs, std::uint32_t writeMs);
    std::uint32_t readTimeoutMs() const { return readTimeoutMs_; }
    std::uint32_t writeTimeoutMs() const { return writeTimeoutMs_; }
    void setLatencyTimer(std::uint8_t ms) { latencyMs_ = ms; }
    std::uint8_t latencyTimerMs() const { return latencyMs_; }
    void setTransferSizes(std::uint32_t in, std::uint32_t out);
    std::uint32_t inTransferSize() const { return inTransferSize_; }
    std::uint32_t outTransferSize() const { return outTransferSize_; }

    // Whether CBUS bit-bang line 0..3 is driven by the module, and its level as the ADC sees
    // it. An undriven line (not in I/O mode in the setting in force, an input, or bit-bang
    // mode off) reads high: pulled up.
    bool lineDriven(unsigned line) const;
    bool lineLevel(unsigned line) const;

    // FT_EE_Program: stores a copy of the record and its strings.
    FT_STATUS program(const FT_PROGRAM_DATA* data);
    // FT_EE_Read: the stored record, its strings copied into the caller's buffers.
    FT_STATUS readEeprom(FT_PROGRAM_DATA* data) const;

private:
    bool present_ = true;
    Eeprom eeprom_;
    Eeprom inForce_;
    std::uintptr_t handle_ = 0;
    std::uintptr_t nextHandle_ = 0xADC0001; // never reset, so a handle from before reset() is stale
    std::uint8_t bitMode_ = 0;
    std::uint8_t bitMask_ = 0;
    std::uint32_t readTimeoutMs_ = 0;
    std::uint32_t writeTimeoutMs_ = 0;
    std::uint8_t latencyMs_ = defaultLatencyMs;
    std::uint32_t inTransferSize_ = defaultTransferSize;
    std::uint32_t outTransferSize_ = defaultTransferSize;
};

} // namespace sim
