// The part of FTDI's D2XX driver interface that this tool uses.
//
// Declared here from the library's published calling contract: the seven functions the run
// calls, their status type, the handle and the version-5 EEPROM record. The functions are
// provided at link time by one of the platform layers: the vendor's FTD2XX.dll on Windows,
// our own layer over libftdi1 on Linux, or the simulated bench.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// FTD2XX.dll uses the Windows API calling convention (on x86-64 there is only one).
#define FT_API __stdcall
#else
#define FT_API
#endif

extern "C" {

using FT_STATUS = std::uint32_t; // 0 (FT_OK) means success; every other code is a failure
using FT_HANDLE = void*;

inline constexpr FT_STATUS FT_OK = 0;
// The failure codes the platform layers answer with, in the vendor's numbering. The tool itself
// only prints them.
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_EEPROM_READ_FAILED = 10;
inline constexpr FT_STATUS FT_EEPROM_WRITE_FAILED = 11;
inline constexpr FT_STATUS FT_NOT_SUPPORTED = 17;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;

inline constexpr std::uint32_t FT_OPEN_BY_DESCRIPTION = 2;
inline constexpr std::uint8_t FT_BITMODE_RESET = 0x00;
inline constexpr std::uint8_t FT_BITMODE_CBUS_BITBANG = 0x20;
inline constexpr std::uint32_t FT_PURGE_RX = 1;
inline constexpr std::uint32_t FT_PURGE_TX = 2;

// FT232H CBUS function codes in the EEPROM record.
inline constexpr std::uint8_t FT_232H_CBUS_TRISTATE = 0;
inline constexpr std::uint8_t FT_232H_CBUS_TXRXLED = 3;
inline constexpr std::uint8_t FT_232H_CBUS_IOMODE = 8;

// EEPROM record, layout version 5 (the version that carries the FT232H fields). Offsets in
// the comments are those of a 32-bit build; a 64-bit build moves everything after the four
// string pointers on by 16 bytes, exactly as the vendor's own definition does.
struct FT_PROGRAM_DATA {
    std::uint32_t Signature1;      // 0x00: header, 0x00000000
    std::uint32_t Signature2;      // 0x04: header, 0xFFFFFFFF
    std::uint32_t Version;         // 0x08: record layout version
    std::uint16_t VendorId;        // 0x0C
    std::uint16_t ProductId;       // 0x0E
    char* Manufacturer;            // 0x10
    char* ManufacturerId;          // 0x14
    char* Description;             // 0x18: the product string that an open by description matches
    char* SerialNumber;            // 0x1C
    std::uint16_t MaxPower;        // 0x20: mA drawn from the bus
    std::uint16_t PnP;             // 0x22
    std::uint16_t SelfPowered;     // 0x24
    std::uint16_t RemoteWakeup;    // 0x26
    std::uint8_t Rev4;             // 0x28
    std::uint8_t IsoIn;            // 0x29
    std::uint8_t IsoOut;           // 0x2A
    std::uint8_t PullDownEnable;   // 0x2B
    std::uint8_t SerNumEnable;     // 0x2C
    std::uint8_t USBVersionEnable; // 0x2D
    std::uint16_t USBVersion;      // 0x2E: BCD
    std::uint8_t Rev5;             // 0x30
    // 0x31 to 0x83: the FT2232, FT232R, FT2232H and FT4232H blocks. This tool never fills
    // them; they are kept as bytes so that the FT232H block sits where the library reads it.
    std::uint8_t OtherChipFields[0x84 - 0x31];
    std::uint8_t PullDownEnableH;    // 0x84
    std::uint8_t SerNumEnableH;      // 0x85
    std::uint8_t ACSlowSlewH;        // 0x86
    std::uint8_t ACSchmittInputH;    // 0x87
    std::uint8_t ACDriveCurrentH;    // 0x88
    std::uint8_t ADSlowSlewH;        // 0x89
    std::uint8_t ADSchmittInputH;    // 0x8A
    std::uint8_t ADDriveCurrentH;    // 0x8B
    std::uint8_t Cbus0H;             // 0x8C: ACBUS0 function
    std::uint8_t Cbus1H;             // 0x8D
    std::uint8_t Cbus2H;             // 0x8E
    std::uint8_t Cbus3H;             // 0x8F
    std::uint8_t Cbus4H;             // 0x90
    std::uint8_t Cbus5H;             // 0x91: CBUS bit-bang line 0 when in I/O mode
    std::uint8_t Cbus6H;             // 0x92: bit-bang line 1
    std::uint8_t Cbus7H;             // 0x93
    std::uint8_t Cbus8H;             // 0x94: bit-bang line 2
    std::uint8_t Cbus9H;             // 0x95: bit-bang line 3
    std::uint8_t IsFifoH;            // 0x96
    std::uint8_t IsFifoTarH;         // 0x97
    std::uint8_t IsFastSerH;         // 0x98
    std::uint8_t IsFT1248H;          // 0x99
    std::uint8_t FT1248CpolH;        // 0x9A
    std::uint8_t FT1248LsbH;         // 0x9B
    std::uint8_t FT1248FlowControlH; // 0x9C
    std::uint8_t IsVCPH;             // 0x9D
    std::uint8_t PowerSaveEnableH;   // 0x9E
};

FT_STATUS FT_API FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle);
FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode);
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeoutMs,
                                std::uint32_t writeTimeoutMs);
FT_STATUS FT_API FT_Purge(FT_HANDLE handle, std::uint32_t mask);
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t bytesToRead,
                         std::uint32_t* bytesReturned);
FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data);
FT_STATUS FT_API FT_Close(FT_HANDLE handle);

// Streaming and inspection, used by the recorder (the fixed run never calls these, so its
// import table is unchanged). Signatures as in the vendor's D2XX programmer's guide.
inline constexpr std::uint32_t FT_FLAGS_OPENED = 1; // FT_GetDeviceInfoDetail: open elsewhere
inline constexpr std::uint32_t FT_DEVICE_232H = 8;  // FT_GetDeviceInfoDetail: chip type

// The chip's latency timer: how long it holds a short packet before sending it (2..255 ms).
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t latencyMs);
// The driver's USB request size for IN (and OUT) transfers, a multiple of 64 bytes.
FT_STATUS FT_API FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inTransferSize,
                                     std::uint32_t outTransferSize);
// Bytes waiting in the driver's receive queue.
FT_STATUS FT_API FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes);
// Reads the EEPROM into `data`; the caller points its four strings at buffers of its own
// (Manufacturer 32, ManufacturerId 16, Description 64, SerialNumber 16 bytes).
FT_STATUS FT_API FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data);
// Builds the driver's list of attached modules and returns how many there are.
FT_STATUS FT_API FT_CreateDeviceInfoList(std::uint32_t* count);
// One entry of that list; serialNumber takes 16 bytes, description 64.
FT_STATUS FT_API FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags,
                                        std::uint32_t* type, std::uint32_t* id,
                                        std::uint32_t* locationId, void* serialNumber,
                                        void* description, FT_HANDLE* handle);

} // extern "C"

// The offsets that the library reads in a 32-bit build, where a pointer is 4 bytes.
#define D2XX_CHECK_OFFSET(field, off32)                                                            \
    static_assert(offsetof(FT_PROGRAM_DATA, field) ==                                              \
                      ((off32) <= 0x10  ? (off32)                                                  \
                       : (off32) < 0x20 ? 0x10 + ((off32)-0x10) / 4 * sizeof(char*)                \
                                        : (off32) + 4 * (sizeof(char*) - 4)),                      \
                  "FT_PROGRAM_DATA." #field " is not where the library reads it")
D2XX_CHECK_OFFSET(Signature1, 0x00);
D2XX_CHECK_OFFSET(Signature2, 0x04);
D2XX_CHECK_OFFSET(Version, 0x08);
D2XX_CHECK_OFFSET(VendorId, 0x0C);
D2XX_CHECK_OFFSET(ProductId, 0x0E);
D2XX_CHECK_OFFSET(Manufacturer, 0x10);
D2XX_CHECK_OFFSET(ManufacturerId, 0x14);
D2XX_CHECK_OFFSET(Description, 0x18);
D2XX_CHECK_OFFSET(SerialNumber, 0x1C);
D2XX_CHECK_OFFSET(MaxPower, 0x20);
D2XX_CHECK_OFFSET(PnP, 0x22);
D2XX_CHECK_OFFSET(SelfPowered, 0x24);
D2XX_CHECK_OFFSET(RemoteWakeup, 0x26);
D2XX_CHECK_OFFSET(Rev4, 0x28);
D2XX_CHECK_OFFSET(IsoIn, 0x29);
D2XX_CHECK_OFFSET(IsoOut, 0x2A);
D2XX_CHECK_OFFSET(PullDownEnable, 0x2B);
D2XX_CHECK_OFFSET(SerNumEnable, 0x2C);
D2XX_CHECK_OFFSET(USBVersionEnable, 0x2D);
D2XX_CHECK_OFFSET(USBVersion, 0x2E);
D2XX_CHECK_OFFSET(Rev5, 0x30);
D2XX_CHECK_OFFSET(PullDownEnableH, 0x84);
D2XX_CHECK_OFFSET(SerNumEnableH, 0x85);
D2XX_CHECK_OFFSET(ACSlowSlewH, 0x86);
D2XX_CHECK_OFFSET(ADDriveCurrentH, 0x8B);
D2XX_CHECK_OFFSET(Cbus0H, 0x8C);
D2XX_CHECK_OFFSET(Cbus4H, 0x90);
D2XX_CHECK_OFFSET(Cbus5H, 0x91);
D2XX_CHECK_OFFSET(Cbus6H, 0x92);
D2XX_CHECK_OFFSET(Cbus7H, 0x93);
D2XX_CHECK_OFFSET(Cbus8H, 0x94);
D2XX_CHECK_OFFSET(Cbus9H, 0x95);
D2XX_CHECK_OFFSET(IsFifoH, 0x96);
D2XX_CHECK_OFFSET(IsFT1248H, 0x99);
D2XX_CHECK_OFFSET(FT1248CpolH, 0x9A);
D2XX_CHECK_OFFSET(FT1248LsbH, 0x9B);
D2XX_CHECK_OFFSET(FT1248FlowControlH, 0x9C);
D2XX_CHECK_OFFSET(IsVCPH, 0x9D);
D2XX_CHECK_OFFSET(PowerSaveEnableH, 0x9E);
static_assert(sizeof(void*) != 4 || sizeof(FT_PROGRAM_DATA) == 0xA0,
              "FT_PROGRAM_DATA must be 160 bytes in a 32-bit build");
#undef D2XX_CHECK_OFFSET
