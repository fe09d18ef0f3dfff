/*
 * Drives a simulated USB module and the ADC behind it through D2XX calls, then compares what the
 * calls return with what the bench object reports about its state, log and losses. Most tests
 * share one global bench and one global virtual clock, which the fixture resets before each test;
 * the last test builds benches of its own on the same clock. Time stands still unless a test moves
 * it or a read waits, so byte counts follow exactly from milliseconds times the byte rate.
 * Register values reach the ADC as bit-banged pin changes, and the data read back is compared with
 * a stream computed from byte positions.
 */
#include "platform/sim/bench.h"
#include "platform/sim/scenario.h"
#include "platform/sim/virtualClock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sim {
namespace {

// A writable array rather than a string literal, because FT_OpenEx takes its argument as a
// non-const pointer.
char description[] = "UM232H";

// Pins for a bit-bang write to the ADC: lines 1-3 outputs (data, clock, chip select), line 0
// left an input.
std::uint8_t port(bool chipSelect, bool clock, bool data) {
    return static_cast<std::uint8_t>(0xE0 | (chipSelect << 3) | (clock << 2) | (data << 1));
}

// Bench and clock are process-wide objects, so anything a test schedules or programs would carry
// over into the next one without the reset in SetUp.
class BenchTest : public testing::Test {
protected:
    void SetUp() override {
        // Absolute times in the tests count from this start: a call logged at 1005 ms came 5 ms
        // into the test.
        virtualClock().reset(1000);
        bench().reset();
    }

    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. If the open
    // fails, the test goes on with whatever handle the call left, normally null.
    FT_HANDLE open() {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
        return h;
    }

    // Moves the clock on without the move showing up as a sleep of the bench.
    static void advance(std::uint64_t ms) { virtualClock().reset(virtualClock().now() + ms); }

    // Sends the lowest `bits` bits of `word`, highest first, as one chip-select frame; 24 bits
    // take 50 calls. An ASSERT that fails here leaves this helper but not the calling test.
    static void bitBang(FT_HANDLE h, std::uint32_t word, int bits) {
        // Chip select falls while the clock is high, so the first clock edge that follows is a
        // falling one and no stray bit is counted.
        ASSERT_EQ(FT_SetBitMode(h, port(false, true, false), FT_BITMODE_CBUS_BITBANG), FT_OK);
        for (int i = bits - 1; i >= 0; --i) {
            const bool bit = (word >> i) & 1;
            // The data line changes together with the falling clock and keeps its level through
            // the rise in the next call, which is the edge the ADC samples.
            ASSERT_EQ(FT_SetBitMode(h, port(false, false, bit), FT_BITMODE_CBUS_BITBANG), FT_OK);
            ASSERT_EQ(FT_SetBitMode(h, port(false, true, bit), FT_BITMODE_CBUS_BITBANG), FT_OK);
        }
        // Raising chip select ends the frame; the ADC decides here whether it got exactly 24 bits
        // and whether the word is addressed to it.
        ASSERT_EQ(FT_SetBitMode(h, port(true, true, false), FT_BITMODE_CBUS_BITBANG), FT_OK);
    }

    // Each stream byte depends on its position alone, so the expected data needs no knowledge of
    // when or in what portions it was read.
    static std::vector<std::uint8_t> expectedStream(std::uint64_t from, std::size_t count) {
        std::vector<std::uint8_t> bytes(count);
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = Adc::streamByte(from + i);
        }
        return bytes;
    }

    // Reads `wanted` bytes; returns what came.
    static std::vector<std::uint8_t> read(FT_HANDLE h, std::uint32_t wanted,
                                          FT_STATUS expected = FT_OK) {
        std::vector<std::uint8_t> buffer(wanted);
        // A start value that is not a plausible count for the small reads, so a call that leaves
        // the count unwritten does not pass for one that returned data.
        std::uint32_t got = 0xDEAD;
        EXPECT_EQ(FT_Read(h, buffer.data(), wanted, &got), expected);
        // A count above `wanted` gives an empty result, so the resize can shrink the buffer but
        // not pad it with zeros that look like received data.
        buffer.resize(got <= wanted ? got : 0);
        return buffer;
    }

    // Starts from the record now in the EEPROM, so signatures and CBUS settings stay valid and
    // just the strings change. The stored record has null string pointers, which is why all four
    // must be supplied. The result points into the caller's buffers, which must live until the
    // programming call returns.
    static FT_PROGRAM_DATA recordWith(char* manufacturer, char* id, char* desc, char* serial) {
        FT_PROGRAM_DATA d = bench().eeprom().record;
        d.Manufacturer = manufacturer;
        d.ManufacturerId = id;
        d.Description = desc;
        d.SerialNumber = serial;
        return d;
    }
};

// Every call that takes a handle, with harmless arguments.
const std::vector<std::pair<const char*, std::function<FT_STATUS(FT_HANDLE)>>> handleCalls = {
    {"SetBitMode", [](FT_HANDLE h) { return FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG); }},
    {"SetTimeouts", [](FT_HANDLE h) { return FT_SetTimeouts(h, 10, 10); }},
    {"Purge", [](FT_HANDLE h) { return FT_Purge(h, FT_PURGE_RX); }},
    {"Read",
     [](FT_HANDLE h) {
         std::uint8_t b[4];
         std::uint32_t n = 0;
         return FT_Read(h, b, sizeof b, &n);
     }},
    {"EE_Program",
     [](FT_HANDLE h) {
         FT_PROGRAM_DATA d = bench().eeprom().record;
         char s[] = "X";
         // One shared one-character string keeps the record well within the length limit, so a bad
         // handle is the sole reason left for refusing it.
         d.Manufacturer = d.ManufacturerId = d.Description = d.SerialNumber = s;
         return FT_EE_Program(h, &d);
     }},
    {"SetLatencyTimer", [](FT_HANDLE h) { return FT_SetLatencyTimer(h, 2); }},
    {"SetUSBParameters", [](FT_HANDLE h) { return FT_SetUSBParameters(h, 65536, 4096); }},
    {"GetQueueStatus",
     [](FT_HANDLE h) {
         std::uint32_t n = 0;
         return FT_GetQueueStatus(h, &n);
     }},
    {"EE_Read",
     [](FT_HANDLE h) {
         char m[32], i[16], d[64], s[16];
         FT_PROGRAM_DATA data{};
         // With Signature1 zeroed by the initialiser, this completes the signature pair that
         // FT_EE_Read checks; without it the call would be turned down for its record and not for
         // its handle.
         data.Signature2 = 0xFFFFFFFF;
         data.Manufacturer = m;
         data.ManufacturerId = i;
         data.Description = d;
         data.SerialNumber = s;
         return FT_EE_Read(h, &data);
     }},
    {"Close", [](FT_HANDLE h) { return FT_Close(h); }},
};

TEST_F(BenchTest, NullStaleAndForeignHandlesAreRejectedWithoutEffect) {
    FT_HANDLE stale = open();
    ASSERT_EQ(FT_Close(stale), FT_OK);
    FT_HANDLE live = open();
    // A closed handle's value is not given out again at the next open. If it were, the stale
    // handle below would reach the live session.
    ASSERT_NE(live, stale);
    // The values differ from the 10 and 10 that the SetTimeouts entry in the list passes, so a
    // call that slipped through to the live session would show.
    ASSERT_EQ(FT_SetTimeouts(live, 7, 8), FT_OK);
    // Its address is a valid non-null pointer that the bench did not issue, so the check has to
    // compare handles rather than test for null.
    int foreignObject = 0;
    for (FT_HANDLE bad : {FT_HANDLE{nullptr}, stale, FT_HANDLE{&foreignObject}}) {
        for (const auto& [name, call] : handleCalls) {
            EXPECT_EQ(call(bad), FT_INVALID_HANDLE) << name;
        }
    }
    // The list also contains Close, EE_Program and SetBitMode, so an open session, an unprogrammed
    // EEPROM and bit mode 0 show that none of them acted on the live handle.
    EXPECT_TRUE(bench().isOpen());
    EXPECT_EQ(bench().bitMode(), 0);
    EXPECT_EQ(bench().readTimeoutMs(), 7u);
    EXPECT_EQ(bench().eeprom().programCount, 0u);
    EXPECT_EQ(FT_Close(live), FT_OK);
}

TEST_F(BenchTest, AbsentModuleIsNotFoundAndLeavesTheHandleAlone) {
    bench().reset(Bench::Scenario::Absent);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_FOUND);
    // The failed open leaves the caller's variable as it was, so the loop below runs with a null
    // handle.
    EXPECT_EQ(h, nullptr);
    for (const auto& [name, call] : handleCalls) {
        EXPECT_EQ(call(h), FT_INVALID_HANDLE) << name;
    }
    // A re-plug makes the module present even when the scenario started without one.
    bench().replug();
    EXPECT_NE(open(), nullptr);
}

TEST_F(BenchTest, OpenChecksItsArgumentsAndOpensOnce) {
    FT_HANDLE h = nullptr;
    char serial[] = "FT000001";
    char other[] = "UM232H-X";
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_OpenEx(nullptr, FT_OPEN_BY_DESCRIPTION, &h), FT_INVALID_PARAMETER);
    // Flag 4 is open-by-location in D2XX. The bench accepts description and serial number, and
    // answers this one as a bad parameter rather than a missing device.
    EXPECT_EQ(FT_OpenEx(description, 4, &h), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_OpenEx(other, FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_OpenEx(description, 1, &h), FT_DEVICE_NOT_FOUND); // not a serial number
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(bench().isOpen());

    // Flag 1 opens by serial number. This also shows that the refused attempts above left no
    // session behind that would block a proper open.
    ASSERT_EQ(FT_OpenEx(serial, 1, &h), FT_OK);
    ASSERT_NE(h, nullptr);
    FT_HANDLE second = nullptr;
    // The name matches but the module is in use, so the status differs from not found, and the
    // second handle stays null.
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(second, nullptr);

    // A new open starts from the library's defaults.
    ASSERT_EQ(FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 100, 200), FT_OK);
    ASSERT_EQ(FT_Close(h), FT_OK);
    h = open();
    EXPECT_EQ(bench().bitMode(), 0);
    EXPECT_EQ(bench().readTimeoutMs(), 0u);
    EXPECT_EQ(bench().writeTimeoutMs(), 0u);
    EXPECT_FALSE(bench().lineDriven(0));
}

TEST_F(BenchTest, EepromProgrammingStoresACopyOfTheRecord) {
    FT_HANDLE h = open();
    char manufacturer[] = "ACME";
    char id[] = "AC";
    char desc[] = "Bench ADC";
    char serial[] = "AC123456";
    FT_PROGRAM_DATA d = recordWith(manufacturer, id, desc, serial);
    d.MaxPower = 100;
    ASSERT_EQ(FT_EE_Program(h, &d), FT_OK);
    std::strcpy(desc, "changed"); // the caller's buffers are not kept

    const Eeprom& e = bench().eeprom();
    EXPECT_EQ(e.programCount, 1u);
    EXPECT_EQ(e.manufacturer, "ACME");
    EXPECT_EQ(e.manufacturerId, "AC");
    EXPECT_EQ(e.description, "Bench ADC");
    EXPECT_EQ(e.serialNumber, "AC123456");
    EXPECT_EQ(e.record.MaxPower, 100);
    // The strings now live in the Eeprom's own members. Null pointers in the stored record keep
    // anyone from following them into buffers that belonged to the caller.
    EXPECT_EQ(e.record.Description, nullptr);
    EXPECT_EQ(e.record.Manufacturer, nullptr);
    // recordWith copied the CBUS settings from the old record, so programming new strings leaves
    // the I/O mode of this pin in place.
    EXPECT_EQ(e.cbusFunctions()[5], FT_232H_CBUS_IOMODE);
}

TEST_F(BenchTest, EepromProgrammingRejectsBadRecords) {
    FT_HANDLE h = open();
    // The limit applies to manufacturer, description and serial number together: 16 + 16 + 16 = 48
    // fits, and 16 + 16 + 17 = 49 does not. The two characters of the manufacturer id are not
    // counted, or the 48-character record would fail as well.
    char s16[] = "0123456789abcdef";
    char s17[] = "0123456789abcdefg";
    char id[] = "FT";
    struct Case {
        const char* what;
        std::function<void(FT_PROGRAM_DATA&)> change;
        FT_STATUS status;
    };
    const Case cases[] = {
        {"first signature", [](FT_PROGRAM_DATA& d) { d.Signature1 = 1; }, FT_INVALID_PARAMETER},
        {"second signature", [](FT_PROGRAM_DATA& d) { d.Signature2 = 0; }, FT_INVALID_PARAMETER},
        {"no manufacturer", [](FT_PROGRAM_DATA& d) { d.Manufacturer = nullptr; },
         FT_INVALID_PARAMETER},
        {"no manufacturer id", [](FT_PROGRAM_DATA& d) { d.ManufacturerId = nullptr; },
         FT_INVALID_PARAMETER},
        {"no description", [](FT_PROGRAM_DATA& d) { d.Description = nullptr; },
         FT_INVALID_PARAMETER},
        {"no serial", [](FT_PROGRAM_DATA& d) { d.SerialNumber = nullptr; }, FT_INVALID_PARAMETER},
        {"49 characters", [&](FT_PROGRAM_DATA& d) { d.SerialNumber = s17; },
         FT_EEPROM_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        // A fresh valid record for each case, so exactly one field is wrong and the status can be
        // traced to it.
        FT_PROGRAM_DATA d = recordWith(s16, id, s16, s16);
        c.change(d);
        EXPECT_EQ(FT_EE_Program(h, &d), c.status) << c.what;
    }
    EXPECT_EQ(FT_EE_Program(h, nullptr), FT_INVALID_PARAMETER);
    // Refused records change neither the count nor the contents; a record is checked in full
    // before anything is stored.
    EXPECT_EQ(bench().eeprom().programCount, 0u);
    EXPECT_EQ(bench().eeprom().description, "UM232H");

    FT_PROGRAM_DATA full = recordWith(s16, id, s16, s16); // 48 characters: fits
    EXPECT_EQ(FT_EE_Program(h, &full), FT_OK);
}

TEST_F(BenchTest, EepromReadGivesWhatTheEepromHolds) {
    FT_HANDLE h = open();
    char manufacturer[] = "ACME";
    char id[] = "AC";
    char desc[] = "Bench ADC";
    char serial[] = "AC123456";
    FT_PROGRAM_DATA programmed = recordWith(manufacturer, id, desc, serial);
    programmed.MaxPower = 100;
    ASSERT_EQ(FT_EE_Program(h, &programmed), FT_OK);

    // What the EEPROM holds now, though the module still runs on what it was plugged in with.
    char m[32] = "?", i[16] = "?", d[64] = "?", sn[16] = "?";
    FT_PROGRAM_DATA back{};
    // The caller sets the signatures before reading as well as before programming. Signature1 is
    // already zero from the initialiser.
    back.Signature2 = 0xFFFFFFFF;
    // Version 5 is the D2XX record layout that includes the FT232H fields, such as the Cbus5H
    // checked below.
    back.Version = 5;
    back.Manufacturer = m;
    back.ManufacturerId = i;
    back.Description = d;
    back.SerialNumber = sn;
    ASSERT_EQ(FT_EE_Read(h, &back), FT_OK);
    EXPECT_STREQ(m, "ACME");
    EXPECT_STREQ(i, "AC");
    EXPECT_STREQ(d, "Bench ADC");
    EXPECT_STREQ(sn, "AC123456");
    EXPECT_EQ(back.Description, d) << "the caller's buffers stay where they were";
    EXPECT_EQ(back.MaxPower, 100);
    EXPECT_EQ(back.Cbus5H, FT_232H_CBUS_IOMODE);
    EXPECT_EQ(back.VendorId, 0x0403);
    // Two views of the same module: FT_EE_Read returned the new description, while the active one
    // stays as loaded at plug-in.
    EXPECT_EQ(bench().activeDescription(), "UM232H");

    // Starting from a record that was just accepted leaves the missing buffer as the one reason
    // for the refusal.
    FT_PROGRAM_DATA noDescription = back;
    noDescription.Description = nullptr;
    EXPECT_EQ(FT_EE_Read(h, &noDescription), FT_INVALID_PARAMETER);
    FT_PROGRAM_DATA badSignature = back;
    badSignature.Signature2 = 0;
    EXPECT_EQ(FT_EE_Read(h, &badSignature), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_EE_Read(h, nullptr), FT_INVALID_PARAMETER);
}

TEST_F(BenchTest, DeviceListShowsTheModuleAsItWasPluggedIn) {
    struct Entry {
        std::uint32_t flags = 0xDEAD, type = 0xDEAD, id = 0xDEAD, location = 0xDEAD;
        char serial[16] = "?";
        char description[64] = "?";
        // A non-null start value, so that the null expected for a closed module must have been
        // written by the call.
        FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(std::uintptr_t{1});
    };
    const auto listed = [](std::uint32_t index, Entry& e) {
        return FT_GetDeviceInfoDetail(index, &e.flags, &e.type, &e.id, &e.location, e.serial,
                                      e.description, &e.handle);
    };
    std::uint32_t count = 0xDEAD;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    Entry e;
    ASSERT_EQ(listed(0, e), FT_OK);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.type, FT_DEVICE_232H);
    // The vendor id 0x0403 sits in the upper 16 bits and the product id 0x6014 in the lower 16.
    EXPECT_EQ(e.id, 0x04036014u);
    EXPECT_EQ(e.location, Bench::locationId);
    EXPECT_STREQ(e.serial, "FT000001");
    EXPECT_STREQ(e.description, "UM232H");
    EXPECT_EQ(e.handle, nullptr);
    // The list has one entry, so index 0 is the last valid one.
    EXPECT_EQ(listed(1, e), FT_DEVICE_NOT_FOUND);

    // The list is as it was built: an open shows after the list is built again. A new
    // description in the EEPROM shows only after a re-plug.
    FT_HANDLE h = open();
    char renamed[] = "Renamed";
    FT_PROGRAM_DATA d =
        recordWith(bench().eeprom().manufacturer.data(), bench().eeprom().manufacturerId.data(),
                   renamed, bench().eeprom().serialNumber.data());
    ASSERT_EQ(FT_EE_Program(h, &d), FT_OK);
    // The module is open by now, but the lookup reads the list built before the open and still
    // reports flags 0.
    ASSERT_EQ(listed(0, e), FT_OK);
    EXPECT_EQ(e.flags, 0u);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(listed(0, e), FT_OK);
    EXPECT_EQ(e.flags, FT_FLAGS_OPENED);
    EXPECT_EQ(e.handle, h);
    EXPECT_STREQ(e.description, "UM232H");
    // The re-plug loads the EEPROM anew; the list must then be built again before the lookup can
    // show the new name.
    bench().replug();
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(listed(0, e), FT_OK);
    EXPECT_STREQ(e.description, "Renamed");

    bench().unplug();
    // An empty bus is not an error: the call succeeds with a count of 0, and the entry listed
    // before is gone.
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(listed(0, e), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
}

TEST_F(BenchTest, LatencyTimerAndTransferSizeAreCheckedAndKeptForTheSession) {
    FT_HANDLE h = open();
    EXPECT_EQ(bench().latencyTimerMs(), 16);
    EXPECT_EQ(bench().inTransferSize(), 4096u);
    struct Case {
        std::function<FT_STATUS()> call;
        FT_STATUS status;
        std::uint8_t latencyMs;
        std::uint32_t inSize;
    };
    // The cases run in order on one session, so the last two columns are running state: a refused
    // call must leave the values of the call before it. The smallest latency is 2 ms. Transfer
    // sizes must be multiples of 64 up to 65536, so 65600 (1025 times 64) fails for its size and
    // 100 for not being a multiple. Inserting a case means adjusting those after it.
    const Case cases[] = {
        {[&] { return FT_SetLatencyTimer(h, 2); }, FT_OK, 2, 4096},
        {[&] { return FT_SetLatencyTimer(h, 1); }, FT_INVALID_PARAMETER, 2, 4096},
        {[&] { return FT_SetLatencyTimer(h, 0); }, FT_INVALID_PARAMETER, 2, 4096},
        {[&] { return FT_SetLatencyTimer(h, 255); }, FT_OK, 255, 4096},
        {[&] { return FT_SetUSBParameters(h, 65536, 4096); }, FT_OK, 255, 65536},
        {[&] { return FT_SetUSBParameters(h, 64, 64); }, FT_OK, 255, 64},
        {[&] { return FT_SetUSBParameters(h, 65600, 0); }, FT_INVALID_PARAMETER, 255, 64},
        {[&] { return FT_SetUSBParameters(h, 100, 0); }, FT_INVALID_PARAMETER, 255, 64},
        {[&] { return FT_SetUSBParameters(h, 0, 0); }, FT_INVALID_PARAMETER, 255, 64},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].call(), cases[i].status);
        EXPECT_EQ(bench().latencyTimerMs(), cases[i].latencyMs);
        EXPECT_EQ(bench().inTransferSize(), cases[i].inSize);
    }
    ASSERT_EQ(FT_Close(h), FT_OK);
    open();
    // Both settings belong to the session: the 255 ms and 64 bytes left by the table fall back to
    // the defaults at the next open.
    EXPECT_EQ(bench().latencyTimerMs(), 16);
    EXPECT_EQ(bench().inTransferSize(), 4096u);
}

TEST_F(BenchTest, ProgrammedCbusSettingTakesEffectAtTheNextPlugIn) {
    bench().reset(Bench::Scenario::FactoryFresh);
    FT_HANDLE h = open();
    // All four lines as outputs, driven low: nothing moves on a factory module.
    ASSERT_EQ(FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_OK);
    // Undriven lines read high. Level and drive are both checked, since a high level alone could
    // also come from an output driven high.
    for (unsigned line = 0; line < 4; ++line) {
        EXPECT_FALSE(bench().lineDriven(line));
        EXPECT_TRUE(bench().lineLevel(line));
    }

    FT_PROGRAM_DATA d =
        recordWith(bench().eeprom().manufacturer.data(), bench().eeprom().manufacturerId.data(),
                   bench().eeprom().description.data(), bench().eeprom().serialNumber.data());
    d.Cbus5H = d.Cbus6H = d.Cbus8H = d.Cbus9H = FT_232H_CBUS_IOMODE;
    ASSERT_EQ(FT_EE_Program(h, &d), FT_OK);
    ASSERT_EQ(FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_OK);
    EXPECT_TRUE(bench().lineLevel(2)) << "the open session keeps the old setting";
    ASSERT_EQ(FT_Close(h), FT_OK);
    h = open();
    ASSERT_EQ(FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_OK);
    EXPECT_TRUE(bench().lineLevel(2)) << "an open does not reload the EEPROM";
    ASSERT_EQ(FT_Close(h), FT_OK);

    bench().replug();
    h = open();
    // The same call that moved nothing in the earlier sessions now pulls all four lines low, so
    // the setting loaded at plug-in is what made the difference.
    ASSERT_EQ(FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_OK);
    for (unsigned line = 0; line < 4; ++line) {
        EXPECT_TRUE(bench().lineDriven(line));
        EXPECT_FALSE(bench().lineLevel(line));
    }
}

TEST_F(BenchTest, OpenMatchesTheDescriptionInForceUntilTheNextPlugIn) {
    FT_HANDLE h = open();
    char renamed[] = "Renamed";
    FT_PROGRAM_DATA d =
        recordWith(bench().eeprom().manufacturer.data(), bench().eeprom().manufacturerId.data(),
                   renamed, bench().eeprom().serialNumber.data());
    ASSERT_EQ(FT_EE_Program(h, &d), FT_OK);
    ASSERT_EQ(FT_Close(h), FT_OK);
    // Opened, closed and opened again by the old name: the module keeps answering to it.
    for (int session = 0; session < 2; ++session) {
        h = open();
        ASSERT_EQ(FT_Close(h), FT_OK);
    }
    EXPECT_EQ(bench().activeDescription(), "UM232H");
    EXPECT_EQ(FT_OpenEx(renamed, FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_FOUND);

    bench().replug();
    EXPECT_EQ(bench().activeDescription(), "Renamed");
    // The old name stops matching as soon as the new one is in force; the module does not answer
    // to both.
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_OpenEx(renamed, FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
}

TEST_F(BenchTest, CbusBitBangDrivesOnlyIoModeOutputs) {
    // Changes the EEPROM contents directly instead of programming a record. The re-plug below is
    // still needed, as pin functions are taken over at plug-in.
    bench().eeprom().record.Cbus6H = FT_232H_CBUS_TXRXLED; // line 1 not in I/O mode
    bench().replug();
    FT_HANDLE h = open();
    struct Case {
        std::uint8_t mask;
        std::uint8_t mode;
        bool levels[4];
    };
    const Case cases[] = {
        {0xF0, FT_BITMODE_CBUS_BITBANG, {false, true, false, false}},
        {0x50, FT_BITMODE_CBUS_BITBANG, {false, true, false, true}}, // 1 and 3 inputs
        {0xAA, FT_BITMODE_CBUS_BITBANG, {true, true, true, true}},
        {0xA5, FT_BITMODE_CBUS_BITBANG, {true, true, true, false}},
        {0xF0, 0x01, {true, true, true, true}}, // another bit-bang mode leaves CBUS alone
        {0xF0, FT_BITMODE_RESET, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(FT_SetBitMode(h, c.mask, c.mode), FT_OK);
        for (unsigned line = 0; line < 4; ++line) {
            EXPECT_EQ(bench().lineLevel(line), c.levels[line])
                << "mask 0x" << std::hex << int{c.mask} << " mode 0x" << int{c.mode} << " line "
                << line;
        }
    }
}

TEST_F(BenchTest, BitBangedTransfersReachTheAdc) {
    struct Case {
        std::uint32_t word;
        int bits;
        std::uint8_t reg1;
        std::size_t transfers;
    };
    // The second word differs in its address byte: the ADC records it but writes no register. The
    // third drops the last bit, and a 23-bit frame is neither recorded nor acted on.
    const Case cases[] = {
        {0x9E01B0, 24, 0xB0, 1},
        {0x9A01B0, 24, Adc::powerOnRegister1, 1}, // not this chip
        {0x9E01B0 >> 1, 23, Adc::powerOnRegister1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        // Transfers and register values persist on the ADC, so without a reset the first case
        // would spoil the counts of the next two.
        bench().reset();
        FT_HANDLE h = open();
        bitBang(h, c.word, c.bits);
        EXPECT_EQ(bench().adc().reg(1), c.reg1);
        ASSERT_EQ(bench().adc().transfers().size(), c.transfers);
        if (c.transfers) {
            EXPECT_EQ(bench().adc().transfers()[0], c.word);
        }
    }
}

TEST_F(BenchTest, ReadsReturnTheStreamFromTheAnchorWhateverTheTiming) {
    FT_HANDLE h = open(); // anchor at 1000 ms, 3125 bytes a millisecond
    ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
    advance(10);
    // 10 ms at 3125 bytes a millisecond. Looking at the queue takes nothing out of it, as the read
    // from byte 0 shows.
    EXPECT_EQ(bench().queuedBytes(), 31250u);
    EXPECT_EQ(read(h, 1000), expectedStream(0, 1000));
    EXPECT_EQ(read(h, 40000), expectedStream(1000, 40000)); // waits for 9750 more
    ASSERT_EQ(virtualClock().sleeps().size(), 1u);
    EXPECT_EQ(virtualClock().sleeps()[0].atMs, 1010u);
    // Sleeps are whole milliseconds, so the 3.12 ms still needed at 1010 ms are rounded up to 4.
    // The bytes that arrive in the surplus stay queued.
    EXPECT_EQ(virtualClock().sleeps()[0].ms, 4u); // 41000 bytes due at 13.12 ms

    // A purge restarts the queue at a frame start.
    ASSERT_EQ(FT_Purge(h, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(bench().queuedBytes(), 0u);
    EXPECT_EQ(FT_Purge(h, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(FT_Purge(h, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Purge(h, 4), FT_INVALID_PARAMETER);
    advance(500);
    // Far more than the buffer holds has arrived in 500 ms, but a full buffer keeps its oldest
    // bytes, so the read still begins at byte 0.
    EXPECT_EQ(read(h, 64), expectedStream(0, 64));

    std::uint32_t got = 0;
    std::uint8_t byte = 0;
    EXPECT_EQ(FT_Read(h, nullptr, 1, &got), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Read(h, &byte, 1, nullptr), FT_INVALID_PARAMETER);
    // The two refused reads consumed nothing: the data goes on at byte 64, right after the last
    // good read.
    EXPECT_EQ(read(h, 64), expectedStream(64, 64));
}

TEST_F(BenchTest, RegisterWriteRestartsTheStreamAtTheNewRate) {
    FT_HANDLE h = open();
    advance(20);
    bitBang(h, 0x9E01B0, 24); // 1562.5 bytes a millisecond from here
    // The 62500 bytes queued during the 20 ms are dropped, because the register write starts a new
    // stream at byte 0.
    EXPECT_EQ(bench().queuedBytes(), 0u);
    // No time-outs are set, so the read waits as long as its bytes take: 3125 bytes at 1562.5 a
    // millisecond are 2 ms.
    EXPECT_EQ(read(h, 3125), expectedStream(0, 3125));
    ASSERT_EQ(virtualClock().sleeps().size(), 1u);
    EXPECT_EQ(virtualClock().sleeps()[0].ms, 2u);
}

// The finite receive buffer, at the power-on rate of 3125 bytes a millisecond: 66560 bytes
// (1 KiB on chip and the driver's 64 KiB) fill in 21.3 ms.
TEST_F(BenchTest, ReceiveBufferLosesTheNewestBytesWhenNotReadInTime) {
    struct Step {
        std::uint64_t advanceMs;
        std::uint32_t wanted;
    };
    struct Run {
        std::uint64_t first;
        std::uint64_t count;
    };
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::vector<Step> steps;
        std::vector<Run> received; // the stream runs the reads return, in order
        std::vector<Loss> losses;
    };
    constexpr std::uint64_t full = ReceiveStream::capacity;
    // At 3125 bytes a millisecond, 20 ms bring 62500 bytes, which fit into the 66560, while 100 ms
    // bring 312500, so bytes 66560 to 312499 are lost. A scheduled loss leaves a gap in the
    // stream: losing 64 bytes at 1000 makes the next received byte number 1064. A 10 ms stall adds
    // 31250 bytes and stays within the buffer.
    const Case cases[] = {
        {"read in time", [] {}, {{20, 62500}, {20, 62500}, {20, 62500}}, {{0, 187500}}, {}},
        {"not read for 100 ms: the buffer keeps the oldest bytes, the rest are lost",
         [] {},
         {{100, 70000}, {0, 1000}},
         // The read takes what the buffer holds, then waits 2 ms for bytes from 312500 on,
         // and the buffer goes on from there.
         {{0, full}, {312500, 3440 + 1000}},
         {{1, full, 312500 - full, LossCause::Overflow}}},
        {"lose= while the bytes wait in the buffer",
         [] { bench().loseBytes(1000, 64); },
         {{1, 2000}},
         {{0, 1000}, {1064, 1000}},
         {{1, 1000, 64, LossCause::Scenario}}},
        {"lose= while a read waits for its bytes",
         [] { bench().loseBytes(5000, 100); },
         {{0, 10000}},
         {{0, 5000}, {5100, 5000}},
         {{1, 5000, 100, LossCause::Scenario}}},
        {"the first read stalls 100 ms",
         [] { bench().stallRead(100); },
         {{0, 1000}, {0, 66560}, {0, 1000}},
         {{0, full}, {312500, 2000}},
         {{1, full, 312500 - full, LossCause::Overflow}}},
        {"the third read stalls 10 ms: within the buffer",
         [] { bench().stallRead(10, 3); },
         {{0, 1000}, {0, 1000}, {0, 1000}, {0, 40000}},
         {{0, 43000}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        virtualClock().reset(1000);
        bench().reset();
        // Losses and stalls are scheduled after the reset, which gives a fresh bench, and before
        // the open, so they are in place from the session's first byte.
        c.setUp();
        FT_HANDLE h = open();
        // Longer than any wait in the table, so a read comes back short for no reason but a real
        // error.
        ASSERT_EQ(FT_SetTimeouts(h, 1000, 0), FT_OK);
        std::vector<std::uint8_t> got;
        for (const Step& step : c.steps) {
            advance(step.advanceMs);
            const std::vector<std::uint8_t> bytes = read(h, step.wanted);
            // Lost bytes do not shorten a read; it waits for later ones instead. Losses therefore
            // show up as gaps in the data and not in the counts.
            ASSERT_EQ(bytes.size(), step.wanted) << "every read completes";
            got.insert(got.end(), bytes.begin(), bytes.end());
        }
        std::vector<std::uint8_t> expected;
        for (const Run& run : c.received) {
            const auto bytes = expectedStream(run.first, run.count);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        // Comparing inside EXPECT_TRUE keeps gtest from printing two very large vectors when they
        // differ.
        EXPECT_TRUE(got == expected) << "received bytes differ from the expected runs";
        EXPECT_EQ(bench().losses(), c.losses);
        std::uint64_t lost = 0;
        for (const Loss& loss : c.losses) {
            lost += loss.count;
        }
        // The running total must agree with the individual loss records.
        EXPECT_EQ(bench().bytesLost(), lost);
    }
}

TEST_F(BenchTest, QueueStatusCountsWhatTheBufferHolds) {
    FT_HANDLE h = open();
    std::uint32_t queued = 0xDEAD;
    ASSERT_EQ(FT_GetQueueStatus(h, &queued), FT_OK);
    EXPECT_EQ(queued, 0u);
    advance(10);
    ASSERT_EQ(FT_GetQueueStatus(h, &queued), FT_OK);
    EXPECT_EQ(queued, 31250u);
    advance(1000);
    ASSERT_EQ(FT_GetQueueStatus(h, &queued), FT_OK);
    EXPECT_EQ(queued, ReceiveStream::capacity);
    EXPECT_EQ(bench().log().back().arg1, ReceiveStream::capacity);
    // 1010 ms have passed in all, which makes 3156250 bytes sent; whatever exceeds the buffer
    // counts as lost although no read took place.
    EXPECT_EQ(bench().bytesLost(), 3'156'250u - ReceiveStream::capacity);
    EXPECT_EQ(FT_GetQueueStatus(h, nullptr), FT_INVALID_PARAMETER);
}

TEST_F(BenchTest, EveryFailingReadReturnsNoBytes) {
    struct Case {
        const char* what;
        std::function<FT_HANDLE()> setUp; // returns the handle to read on
        bool nullBuffer;
        FT_STATUS status;
    };
    const auto opened = [this] { return open(); };
    const Case cases[] = {
        {"scheduled fault",
         [&] {
             // Occurrence 0 makes the fault apply to every call of this kind from now on, where a
             // positive number picks out a single one.
             bench().addFault({Call::Read, 0, FT_OTHER_ERROR});
             return opened();
         },
         false, FT_OTHER_ERROR},
        {"null handle", [] { return FT_HANDLE{nullptr}; }, false, FT_INVALID_HANDLE},
        {"stale handle",
         [&] {
             FT_HANDLE h = opened();
             FT_Close(h);
             return h;
         },
         false, FT_INVALID_HANDLE},
        {"module gone",
         [&] {
             FT_HANDLE h = opened();
             bench().unplug();
             return h;
         },
         false, FT_IO_ERROR},
        {"no buffer", opened, true, FT_INVALID_PARAMETER},
        {"no time-out, no ADC",
         [&] {
             // With neither a sender nor a time-out the read could not end, so the bench reports
             // an error instead of waiting.
             bench().setAdcAttached(false);
             return opened();
         },
         false, FT_IO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench().reset();
        FT_HANDLE h = c.setUp();
        // Lets bytes queue up where an ADC is attached, so that a count of 0 comes from the
        // failure and not from an empty buffer.
        advance(10);
        std::uint8_t buffer[64];
        // Not zero, so the check below proves that a failing read writes the count even when the
        // handle or buffer is bad.
        std::uint32_t got = 0xDEAD;
        EXPECT_EQ(FT_Read(h, c.nullBuffer ? nullptr : buffer, sizeof buffer, &got), c.status);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(bench().log().back().arg2, 0u);
    }
}

TEST_F(BenchTest, ShortReadWaitsTheTimeOutAndReturnsWhatCame) {
    FT_HANDLE h = open();
    ASSERT_EQ(FT_SetTimeouts(h, 50, 0), FT_OK);
    const std::vector<std::uint8_t> got = read(h, 200000); // 64 ms worth
    // 50 ms at 3125 bytes a millisecond. This is more than the 66560-byte buffer holds, yet
    // nothing is lost, because a waiting read takes bytes as they arrive. Running into the
    // time-out is still FT_OK; the caller has to look at the count.
    EXPECT_EQ(got, expectedStream(0, 156250));
    ASSERT_EQ(virtualClock().sleeps().size(), 1u);
    EXPECT_EQ(virtualClock().sleeps()[0].ms, 50u);
    EXPECT_EQ(bench().log().back().arg2, 156250u);
    // The rest follows on.
    EXPECT_EQ(read(h, 3125), expectedStream(156250, 3125));
}

TEST_F(BenchTest, LimitedReadsStopAfterTheirBytes) {
    FT_HANDLE h = open();
    ASSERT_EQ(FT_SetTimeouts(h, 20, 0), FT_OK);
    // The limit runs across reads: 600 bytes, then the remaining 400, then none. The 15625 bytes
    // queued after 5 ms would be enough for the first two reads, so the limit is what cuts the
    // second one short.
    bench().limitReads(1000);
    advance(5);
    EXPECT_EQ(read(h, 600), expectedStream(0, 600));
    EXPECT_EQ(read(h, 600), expectedStream(600, 400));
    EXPECT_EQ(read(h, 600).size(), 0u);
    // The first read was served from the queue without waiting. The second and third each waited
    // out their 20 ms for bytes that did not come.
    ASSERT_EQ(virtualClock().sleeps().size(), 2u);
    EXPECT_EQ(virtualClock().sleeps()[1].ms, 20u);
    // Without a time-out the missing bytes would be waited for for ever.
    ASSERT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK);
    EXPECT_EQ(read(h, 1, FT_IO_ERROR).size(), 0u);
    EXPECT_EQ(virtualClock().sleeps().size(), 2u);
}

TEST_F(BenchTest, DetachedAdcSendsNothingMore) {
    FT_HANDLE h = open();
    ASSERT_EQ(FT_SetTimeouts(h, 30, 0), FT_OK);
    advance(1);
    bench().setAdcAttached(false);
    advance(100);
    // Bytes sent before the ADC was detached stay readable; the 100 ms after it add nothing to the
    // first millisecond's 3125.
    EXPECT_EQ(bench().queuedBytes(), 3125u);
    EXPECT_EQ(read(h, 4000), expectedStream(0, 3125));
    // The read asks for more than is queued and waits the full time-out, as the absence of an ADC
    // is not reported while a time-out is set.
    EXPECT_EQ(virtualClock().sleeps().at(0).ms, 30u);
    ASSERT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK);
    EXPECT_EQ(read(h, 1, FT_IO_ERROR).size(), 0u);
}

TEST_F(BenchTest, FaultsFailTheirCallWithoutSideEffects) {
    // Occurrences count from when the fault was added: the second call from here on fails.
    FT_HANDLE h = open();
    // Counts calls of any kind: FT_SetTimeouts is the first and FT_SetBitMode the second. The open
    // came earlier and does not count.
    bench().failNthCall(2, FT_OTHER_ERROR);
    EXPECT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_OTHER_ERROR);
    EXPECT_EQ(bench().bitMode(), 0);
    EXPECT_TRUE(bench().lineLevel(0));
    // The fault is used up after its one occurrence, so the same call now succeeds.
    EXPECT_EQ(FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_OK);

    // A specific call and occurrence: the second read fails and consumes nothing.
    bench().addFault({Call::Read, 2, FT_IO_ERROR});
    advance(10);
    EXPECT_EQ(read(h, 100), expectedStream(0, 100));
    EXPECT_EQ(read(h, 100, FT_IO_ERROR).size(), 0u);
    // Continues at byte 100, right behind the first read, so the failed one took nothing from the
    // queue.
    EXPECT_EQ(read(h, 100), expectedStream(100, 100));

    // Faults come before any other check, even of the handle.
    bench().addFault({Call::Close, 0, FT_IO_ERROR});
    EXPECT_EQ(FT_Close(nullptr), FT_IO_ERROR);
    // The fault applies again, this time to a valid handle, and the session stays open because the
    // close was not carried out. An unplugged module behaves differently: there the failing close
    // does release the handle.
    EXPECT_EQ(FT_Close(h), FT_IO_ERROR);
    EXPECT_TRUE(bench().isOpen());

    // Every call.
    bench().reset();
    bench().failEveryCall(FT_IO_ERROR);
    // An arbitrary marker that is compared but not followed; it shows that a failing open does not
    // touch the caller's variable.
    FT_HANDLE untouched = reinterpret_cast<FT_HANDLE>(std::uintptr_t{0x1234});
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &untouched), FT_IO_ERROR);
    EXPECT_EQ(untouched, reinterpret_cast<FT_HANDLE>(std::uintptr_t{0x1234}));
    EXPECT_FALSE(bench().isOpen());
    // The reset emptied the log, and the failed call is recorded with the status it returned.
    EXPECT_EQ(bench().log().size(), 1u);
    EXPECT_EQ(bench().log()[0].status, FT_IO_ERROR);
}

TEST_F(BenchTest, UnpluggedModuleFailsItsSession) {
    FT_HANDLE h = open();
    bench().unplug();
    for (const auto& [name, call] : handleCalls) {
        // Close is left out of the loop because it releases the handle even when it fails, and is
        // checked on its own below.
        if (std::string(name) != "Close") {
            // The handle still belongs to an open session, so the error is an I/O failure and not
            // an invalid handle.
            EXPECT_EQ(call(h), FT_IO_ERROR) << name;
        }
    }
    EXPECT_EQ(FT_Close(h), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE) << "the failed close still released the handle";
    FT_HANDLE again = nullptr;
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &again), FT_DEVICE_NOT_FOUND);

    // After a set number of calls from now: the second runs, the third finds the module gone.
    bench().reset();
    h = open();
    bench().unplugAfterCalls(2);
    EXPECT_EQ(FT_SetTimeouts(h, 1, 1), FT_OK);
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(FT_SetBitMode(h, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_IO_ERROR);

    // A re-plug brings it back closed, with the ADC powered anew.
    bench().replug();
    // The re-plug ended the old session, so its handle is now invalid, where before the re-plug it
    // gave an I/O error.
    EXPECT_EQ(FT_SetTimeouts(h, 1, 1), FT_INVALID_HANDLE);
    h = open();
    // Moves register 1 away from its power-on value; otherwise the check after the re-plug would
    // pass without any reset.
    bitBang(h, 0x9E01B0, 24);
    bench().unplug();
    bench().replug();
    EXPECT_EQ(bench().adc().reg(1), Adc::powerOnRegister1);
}

TEST_F(BenchTest, LogRecordsEachCall) {
    advance(5);
    FT_HANDLE h = open();
    ASSERT_EQ(FT_SetBitMode(h, 0xF1, FT_BITMODE_CBUS_BITBANG), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 2, 0), FT_OK);
    // The 2 ms time-out ends the read after 2 times 3125 bytes, which makes wanted and returned
    // differ in the log entry.
    EXPECT_EQ(read(h, 10000).size(), 6250u);
    // Mask 9 has a bit outside receive (1) and transmit (2) and is refused as a whole, although
    // its receive bit is valid. The refusal gives the log a failing entry.
    EXPECT_EQ(FT_Purge(h, 9), FT_INVALID_PARAMETER);

    const auto& log = bench().log();
    // An ASSERT, because the indexing below relies on there being five entries.
    ASSERT_EQ(log.size(), 5u);
    const std::uintptr_t token = reinterpret_cast<std::uintptr_t>(h);
    EXPECT_EQ(log[0].call, Call::OpenEx);
    EXPECT_EQ(log[0].timeMs, 1005u);
    EXPECT_EQ(log[0].handle, token);
    EXPECT_EQ(log[0].arg1, FT_OPEN_BY_DESCRIPTION);
    EXPECT_EQ(log[0].text, "UM232H");
    EXPECT_EQ(log[1].call, Call::SetBitMode);
    EXPECT_EQ(log[1].arg1, 0xF1u);
    EXPECT_EQ(log[1].arg2, FT_BITMODE_CBUS_BITBANG);
    EXPECT_EQ(log[3].call, Call::Read);
    EXPECT_EQ(log[3].timeMs, 1005u) << "time of arrival, before the read waited";
    EXPECT_EQ(log[3].arg1, 10000u);
    EXPECT_EQ(log[3].arg2, 6250u);
    EXPECT_EQ(log[4].call, Call::Purge);
    // 2 ms after the read arrived at 1005, since the read's wait moved the clock.
    EXPECT_EQ(log[4].timeMs, 1007u);
    EXPECT_EQ(log[4].handle, token);
    EXPECT_EQ(log[4].status, FT_INVALID_PARAMETER);

    std::stringstream text;
    writeLog(log, text);
    std::string lines[5];
    for (auto& line : lines) {
        std::getline(text, line);
    }
    std::ostringstream handleText;
    // The handle's value can change from run to run, so the expected text is built from the actual
    // one.
    handleText << std::hex << token;
    // Times count from the first call.
    EXPECT_EQ(lines[0], "0 ms  FT_OpenEx(0x" + handleText.str() + ", \"UM232H\", flags 2) = 0");
    EXPECT_EQ(lines[3],
              "0 ms  FT_Read(0x" + handleText.str() + ", wanted 10000, returned 6250) = 0");
    // Written as 2 ms since the first call came at 1005 ms. The 6 is the number behind
    // FT_INVALID_PARAMETER.
    EXPECT_EQ(lines[4], "2 ms  FT_Purge(0x" + handleText.str() + ", mask 9) = 6");
}

TEST_F(BenchTest, LogShowsTheStreamingCallsAndTheSummaryWhatTheAdcHeard) {
    FT_HANDLE h = open();
    std::uint32_t n = 0;
    ASSERT_EQ(FT_SetLatencyTimer(h, 4), FT_OK);
    ASSERT_EQ(FT_SetUSBParameters(h, 65536, 512), FT_OK);
    advance(1);
    ASSERT_EQ(FT_GetQueueStatus(h, &n), FT_OK);
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    // Index 3 is past the single entry, so the lookup fails; the null output pointers are accepted
    // and the log line shows the index alone.
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_DEVICE_NOT_FOUND);
    std::ostringstream handleText;
    handleText << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(h);
    std::stringstream text;
    writeLog(bench().log(), text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    const std::vector<std::string> expected = {
        "0 ms  FT_OpenEx(" + handleText.str() + ", \"UM232H\", flags 2) = 0",
        "0 ms  FT_SetLatencyTimer(" + handleText.str() + ", 4 ms) = 0",
        "0 ms  FT_SetUSBParameters(" + handleText.str() + ", in 65536, out 512) = 0",
        "1 ms  FT_GetQueueStatus(" + handleText.str() + ", queued 3125) = 0",
        "1 ms  FT_CreateDeviceInfoList(count 1) = 0",
        "1 ms  FT_GetDeviceInfoDetail(index 3) = 2",
    };
    EXPECT_EQ(lines, expected);

    std::ostringstream summary;
    writeSummary(bench(), summary);
    // Both parts are written even when there is nothing to report, each with the word none.
    EXPECT_EQ(summary.str(), "adc: transfers heard: none\nmodule: bytes lost: none\n");
    bitBang(h, 0x9E01B0, 24);
    // A word for another chip. The summary lists it as well, since the ADC hears every complete
    // 24-bit frame on its lines.
    bitBang(h, 0x9A0102, 24);
    bench().loseBytes(10, 5);
    ASSERT_EQ(FT_SetTimeouts(h, 100, 0), FT_OK);
    // The clock has not moved since the transfers, so nothing has arrived yet. The wait of this
    // read lets the stream pass byte 10, which is when the loss takes place.
    read(h, 100);
    summary.str("");
    writeSummary(bench(), summary);
    EXPECT_EQ(summary.str(), "adc: transfers heard: 0x9E01B0 0x9A0102\n"
                             "module: bytes lost: 5 at stream byte 10 (lose=)\n");
}

TEST_F(BenchTest, CallsFromTwoThreadsAreAnsweredOneAtATime) {
    // A recorder reads on one thread while another watches the queue. Under ThreadSanitizer
    // (the tsan preset) a call answered outside the lock shows as a race.
    FT_HANDLE h = open();
    ASSERT_EQ(FT_SetTimeouts(h, 1000, 0), FT_OK);
    // 300 blocks of 4096 bytes are 1228800 bytes, about 393 ms of stream. The time is virtual and
    // moves while a read waits, so the reader cannot fall behind and overflow the buffer however
    // the threads are scheduled.
    constexpr int reads = 300;
    constexpr std::uint32_t block = 4096;
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(block);
        for (int i = 0; i < reads; ++i) {
            std::uint32_t got = 0;
            if (FT_Read(h, buffer.data(), block, &got) != FT_OK) {
                // Leaves the data short, which the comparison after the join then reports.
                return;
            }
            received.insert(received.end(), buffer.begin(), buffer.begin() + got);
        }
    });
    for (int i = 0; i < reads; ++i) {
        std::uint32_t queued = 0;
        // EXPECT and not ASSERT: leaving the test early would destroy a thread that has not been
        // joined, and that ends the program.
        EXPECT_EQ(FT_GetQueueStatus(h, &queued), FT_OK);
        EXPECT_LE(queued, ReceiveStream::capacity);
    }
    // `received` belongs to the reader thread until here; the join makes it readable without a
    // lock.
    reader.join();
    // The open and the time-out call, then 300 reads and 300 queue checks. A lost log entry would
    // point to two calls answered at the same time.
    EXPECT_EQ(bench().log().size(), 2u + 2u * reads);
    EXPECT_EQ(bench().bytesLost(), 0u);
    EXPECT_TRUE(received == expectedStream(0, std::size_t{reads} * block));
}

TEST(Configure, ScenarioWordsSetUpTheBench) {
    // This test has no fixture, so it resets the shared clock itself; the bench is a local object,
    // which leaves the global one alone.
    virtualClock().reset();
    Bench b;
    std::ostringstream warnings;
    // Words are split at commas, and the empty one after noadc is skipped without a warning. A bad
    // word costs one warning and does not stop those after it: unplug=9 and stall=50:2 still take
    // effect.
    configure(b,
              "noadc,,short=12,fail=Read:4:2,bogus,absent,short=x,fail=Nope:1,fresh,unplug=9,"
              "lose=3:2,lose=5,stall=x,stall=7:0,stall=50:2,fail=GetQueueStatus:18",
              warnings);
    EXPECT_FALSE(b.present());
    EXPECT_FALSE(b.adcAttached());
    // Although fresh stands late in the list, it does not undo the words before it, such as noadc
    // and absent.
    EXPECT_EQ(b.eeprom().record.Cbus5H, FT_232H_CBUS_TRISTATE) << "fresh applies first";
    EXPECT_EQ(warnings.str(), "adcboard-sim: ignoring ADCBOARD_SIM word 'bogus'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'short=x'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'fail=Nope:1'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'lose=5'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'stall=x'\n"
                              "adcboard-sim: ignoring ADCBOARD_SIM word 'stall=7:0'\n");

    // The fault and the read limit took hold: re-plug and read.
    b.replug();
    // Undoes noadc, so that the words about reads can be seen at work.
    b.setAdcAttached(true);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(b.openEx(description, FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    ASSERT_EQ(b.setTimeouts(h, 5, 0), FT_OK);
    std::uint8_t buf[64];
    std::uint32_t got = 0;
    EXPECT_EQ(b.read(h, buf, 10, &got), FT_OK);
    // Received as bytes 0 to 2 and 5 to 11: lose=3:2 removes two bytes, and the read makes up for
    // them with later ones.
    EXPECT_EQ(got, 10u);
    // fail=Read:4:2 gives status 4 on the second read.
    EXPECT_EQ(b.read(h, buf, 10, &got), 4u);
    EXPECT_EQ(b.read(h, buf, 10, &got), FT_OK);
    // short=12 allows 12 bytes in total. The first read took 10 of them, and the failed read used
    // up none.
    EXPECT_EQ(got, 2u);
    // The word fail=GetQueueStatus:18 names no occurrence, and the status number 18 is
    // FT_OTHER_ERROR.
    EXPECT_EQ(b.getQueueStatus(h, &got), FT_OTHER_ERROR);
    // Bytes 3 and 4 were lost on purpose; the second read after the open stalled 50 ms, and
    // the buffer overflowed.
    ASSERT_GE(virtualClock().sleeps().size(), 2u);
    EXPECT_EQ(virtualClock().sleeps()[1].ms, 50u);
    // The buffer held bytes 12 on (the first read took 0-2 and 5-11) when it filled.
    ASSERT_GE(b.losses().size(), 2u);
    EXPECT_EQ(b.losses()[0], (Loss{2, 3, 2, LossCause::Scenario}));
    EXPECT_EQ(b.losses()[1].offset, 12 + ReceiveStream::capacity);
    EXPECT_EQ(b.losses()[1].cause, LossCause::Overflow);

    // unplug=0: no module from the first call on.
    Bench gone;
    configure(gone, "unplug=0", warnings);
    // Already absent before any call is made, so unplug=0 takes effect during configuration and
    // not at the first call.
    EXPECT_FALSE(gone.present());
    EXPECT_EQ(gone.openEx(description, FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_FOUND);
}

} // namespace
} // namespace sim
