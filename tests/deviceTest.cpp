/*
 * Checks the USB device class against the simulated module: what it prints, which library calls it
 * makes and what state it keeps. Each test starts with a device that is built but not opened, so
 * tests that need a working handle call open or initialize first. They then act on the device and
 * compare captured output, the bench's call log and the device's own fields. Pin levels gather in
 * the shared byte cbusState and reach the module only through a write, which the log shows as a
 * bit-mode call. The EEPROM tests also read the global record programData and the copy the module
 * stored.
 */
#include "support/simBench.h"
#include "usb/eeprom.h"
#include "usb/usbDevice.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace {

using testsupport::capturedOutput;
using testsupport::hexBytes;

class UsbDeviceTest : public testsupport::SimBenchTest {
protected:
    // The device is over 256 KiB; keep it off the test's stack.
    std::unique_ptr<UsbDevice> device = std::make_unique<UsbDevice>();

    // The device goes first, while the bench its destructor talks to is still set up, and its
    // closing line is captured to keep it out of the test output. If a test has already released
    // the device, the reset does nothing.
    void TearDown() override {
        capturedOutput([&] { device.reset(); });
        SimBenchTest::TearDown();
    }
};

TEST_F(UsbDeviceTest, ConstructionTalksToNobody) {
    EXPECT_TRUE(sim::bench().log().empty());
    // In CBUS bit-bang mode the high nibble marks the lines as outputs and the low nibble holds
    // their levels: 0xF0 is four outputs, all low.
    EXPECT_EQ(device->cbusState, 0xF0);
    EXPECT_EQ(device->ftHandle, nullptr);
    EXPECT_EQ(device->getChannelCount(), 8);
    EXPECT_EQ(device->dataBuffer.getCapacity(), 265000u);
    EXPECT_EQ(device->dataBuffer.count(), 0u);
    // Channel rings start without storage; they have to be sized before samples can go in.
    for (const auto& ring : device->channelBuffers) {
        EXPECT_EQ(ring.getCapacity(), 0u);
    }
}

TEST_F(UsbDeviceTest, InitializeOnAWorkingModule) {
    const std::string out = capturedOutput([&] { device->initialize(); });
    EXPECT_EQ(out, "Opened device\nReset device\nEEProm programmed successfully\n"
                   "Initialized USB device\n");

    const auto& log = sim::bench().log();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].call, sim::Call::OpenEx);
    EXPECT_EQ(log[0].text, "UM232H");
    EXPECT_EQ(log[0].arg1, FT_OPEN_BY_DESCRIPTION);
    // The read timeout, then the write timeout, in milliseconds.
    EXPECT_EQ(log[2].call, sim::Call::SetTimeouts);
    EXPECT_EQ(log[2].arg1, 5000u);
    EXPECT_EQ(log[2].arg2, 1000u);
    // Receive (1) and transmit (2) buffers together.
    EXPECT_EQ(log[3].call, sim::Call::Purge);
    EXPECT_EQ(log[3].arg1, 3u);
    EXPECT_EQ(log[4].call, sim::Call::EeProgram);
    for (const auto& record : log) {
        EXPECT_EQ(record.status, FT_OK) << sim::callName(record.call);
        // The open call is what yields the handle, so only the calls after it can be checked
        // against it.
        if (record.call != sim::Call::OpenEx) {
            EXPECT_EQ(record.handle, reinterpret_cast<std::uintptr_t>(device->ftHandle));
        }
    }

    // Exactly three bit-mode calls: the reset, then the start levels, 20 ms apart and with
    // 20 ms after the last one.
    EXPECT_EQ(bitModeMasks(), hexBytes("00 F5 F4"));
    EXPECT_EQ(log[1].arg2, FT_BITMODE_RESET);
    EXPECT_EQ(log[5].arg2, FT_BITMODE_CBUS_BITBANG);
    EXPECT_EQ(log[6].timeMs - log[5].timeMs, 20u);
    EXPECT_EQ(sim::virtualClock().now() - log[6].timeMs, 20u);
    EXPECT_EQ(device->cbusState, 0xF4);
    EXPECT_EQ(device->ftStatus, FT_OK);
    // Line 0 low again, clock high, data and chip select low.
    EXPECT_FALSE(sim::bench().lineLevel(0));
    EXPECT_FALSE(sim::bench().lineLevel(1));
    EXPECT_TRUE(sim::bench().lineLevel(2));
    EXPECT_FALSE(sim::bench().lineLevel(3));
}

TEST_F(UsbDeviceTest, CloseIsCalledOnceOnDestruction) {
    capturedOutput([&] { device->initialize(); });
    const std::string out = capturedOutput([&] { device.reset(); });
    EXPECT_EQ(out, "Closed device\n");
    ASSERT_EQ(sim::bench().log().back().call, sim::Call::Close);
    EXPECT_EQ(sim::bench().log().back().status, FT_OK);
    EXPECT_FALSE(sim::bench().isOpen());
}

// The text and the status appear only when ftStatus is not FT_OK; a fresh device has FT_OK and
// prints nothing.
TEST_F(UsbDeviceTest, ReportStatusPrintsOnlyFailures) {
    EXPECT_EQ(capturedOutput([&] { device->reportStatus("Anything."); }), "");
    device->ftStatus = 4;
    EXPECT_EQ(capturedOutput([&] { device->reportStatus("Anything."); }),
              "Anything.\nftStatus is: 4\n");
    device->ftStatus = 0xFFFFFFFFu; // printed as the signed number the library would show
    EXPECT_EQ(capturedOutput([&] { device->reportStatus("X"); }), "X\nftStatus is: -1\n");
}

TEST_F(UsbDeviceTest, ResetBuffersEmptiesTheByteRingAndOnlyTheChannelsInUse) {
    for (auto& ring : device->channelBuffers) {
        ring.resize(10);
        ring.push(1);
    }
    const std::uint8_t bytes[] = {1, 2, 3};
    device->dataBuffer.pushMany(bytes, 3);
    // With a count of 3, rings 0..2 lose their storage, while rings 3..7 keep capacity 10 and
    // their one item. The byte ring is emptied but keeps its capacity.
    device->setChannelCount(3);
    capturedOutput([&] { device->resetBuffers(); });
    EXPECT_EQ(device->dataBuffer.count(), 0u);
    EXPECT_EQ(device->dataBuffer.getCapacity(), 265000u);
    for (unsigned c = 0; c < 8; ++c) {
        EXPECT_EQ(device->channelBuffers[c].getCapacity(), c < 3 ? 0u : 10u) << "ring " << c;
        EXPECT_EQ(device->channelBuffers[c].count(), c < 3 ? 0u : 1u) << "ring " << c;
    }
    // The purge is logged even though this device was never opened; whatever it prints about that
    // is captured above.
    EXPECT_EQ(sim::bench().log().back().call, sim::Call::Purge);
}

TEST_F(UsbDeviceTest, ChannelCountStaysWithinTheEightRings) {
    const struct { std::uint8_t asked, kept; } cases[] = {{0, 0}, {3, 3}, {8, 8}, {9, 8}, {255, 8}};
    for (const auto& c : cases) {
        device->setChannelCount(c.asked);
        // The braces turn the byte into an int, since a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(device->getChannelCount(), c.kept) << int{c.asked};
    }
}

// ---- CBUS pins ----

TEST_F(UsbDeviceTest, SetAloneNeverReachesTheModule) {
    device->pin1.set(1);
    device->pin3.set(1);
    EXPECT_EQ(device->cbusState, 0xFA);
    EXPECT_TRUE(sim::bench().log().empty());
}

TEST_F(UsbDeviceTest, PinsShareOneByteAndOneWriteCarriesThemAll) {
    capturedOutput([&] { device->open(); });
    // These three calls change only the shared byte, to 0xF5. The write on pin 3 then sends all
    // four levels in one call, and lowering pin 0 gives 0xF4.
    device->pin0.set(1);
    device->pin1.set(0);
    device->pin2.set(1);
    device->pin3.setAndWrite(0);
    device->pin0.setAndWrite(0);
    device->pin0.setAndWrite(0); // the same level again still makes a call
    EXPECT_EQ(bitModeMasks(), hexBytes("F5 F4 F4"));
}

TEST_F(UsbDeviceTest, AnyNonZeroLevelIsHighAndTogglingTwiceRestores) {
    // A level of 5 must set bit 2 and nothing else; shifted in as a number, it would also change a
    // bit of the high nibble.
    device->pin2.set(5);
    EXPECT_EQ(device->cbusState, 0xF4);
    EXPECT_EQ(device->pin2.isLow(), 0);
    // isLow answers 1 or 0, the opposite of the current level, so passing it to set toggles the
    // pin.
    device->pin2.set(device->pin2.isLow());
    EXPECT_EQ(device->cbusState, 0xF0);
    EXPECT_EQ(device->pin2.isLow(), 1);
    device->pin2.set(device->pin2.isLow());
    EXPECT_EQ(device->cbusState, 0xF4);
    EXPECT_EQ(device->pin2.isLow(), 0);
}

TEST_F(UsbDeviceTest, FailedPinWriteIsReportedAndTheNextWriteSendsTheNewLevel) {
    capturedOutput([&] { device->open(); });
    sim::bench().addFault({sim::Call::SetBitMode, 1, 4});
    const std::string out = capturedOutput([&] { device->pin1.setAndWrite(1); });
    EXPECT_EQ(out, "GpioPin write had an error. ftStatus is: 4\n");
    EXPECT_EQ(device->ftStatus, 4u);
    EXPECT_EQ(device->cbusState, 0xF2);
    EXPECT_EQ(capturedOutput([&] { device->pin0.write(); }), "");
    // ftStatus holds the result of the latest call only, so the successful write replaces the 4.
    EXPECT_EQ(device->ftStatus, FT_OK);
    // The log holds failed calls too, hence 0xF2 twice.
    EXPECT_EQ(bitModeMasks(), hexBytes("F2 F2"));
    EXPECT_TRUE(sim::bench().lineLevel(1));
}

// ---- EEPROM record ----

struct Field {
    std::size_t offset; // in this build
    std::size_t width;
    std::uint32_t value;
};

TEST_F(UsbDeviceTest, EepromRecordHoldsTheConfigurationAndNothingElse) {
    const std::string out = capturedOutput([&] {
        device->open();
        device->programEeprom();
    });
    EXPECT_EQ(out, "Opened device\nEEProm programmed successfully\n");

// Takes offset and width from the structure itself, so the table follows its layout and alignment.
#define FIELD(name, value)                                                                         \
    Field {                                                                                        \
        offsetof(FT_PROGRAM_DATA, name), sizeof(FT_PROGRAM_DATA::name), value                      \
    }
    const Field fields[] = {
        FIELD(Signature1, 0),
        FIELD(Signature2, 0xFFFFFFFF),
        FIELD(Version, 5),
        FIELD(VendorId, 0x0403),
        FIELD(ProductId, 0x6014),
        FIELD(MaxPower, 500),
        FIELD(PnP, 1),
        FIELD(SelfPowered, 0),
        FIELD(RemoteWakeup, 1),
        FIELD(IsoIn, 0),
        FIELD(IsoOut, 0),
        FIELD(PullDownEnable, 1),
        FIELD(SerNumEnable, 1),
        FIELD(USBVersionEnable, 0),
        FIELD(USBVersion, 0x0200),
        FIELD(Rev5, 1),
        FIELD(SerNumEnableH, 1),
        FIELD(Cbus4H, 3),
        FIELD(Cbus5H, 8),
        FIELD(Cbus6H, 8),
        FIELD(Cbus8H, 8),
        FIELD(Cbus9H, 8),
        FIELD(IsFT1248H, 1),
        FIELD(FT1248CpolH, 1),
        FIELD(FT1248LsbH, 0),
        FIELD(FT1248FlowControlH, 0),
        FIELD(IsVCPH, 0),
    };
#undef FIELD
    // Starts as all zeros, so any byte not covered by the table, padding included, is expected to
    // be 0.
    unsigned char expected[sizeof(FT_PROGRAM_DATA)] = {};
    for (const Field& f : fields) {
        // The low bytes come first, so copying only `width` bytes keeps the value: 500 (0x01F4) in
        // a two-byte field becomes F4 01.
        std::memcpy(expected + f.offset, &f.value, f.width); // little-endian, as the record is
    }
    unsigned char actual[sizeof(FT_PROGRAM_DATA)];
    std::memcpy(actual, &programData, sizeof actual);
    // The four string pointers are compared by what they point to.
    const std::size_t strings = offsetof(FT_PROGRAM_DATA, Manufacturer);
    // Clears four pointers in one go, which relies on the string members lying next to each other
    // from Manufacturer on. Their addresses are not fixed values, so they cannot be in the table.
    std::memset(actual + strings, 0, 4 * sizeof(char*));
    for (std::size_t i = 0; i < sizeof actual; ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "byte at offset " << i;
    }
    EXPECT_STREQ(programData.Manufacturer, "FTDI");
    EXPECT_STREQ(programData.ManufacturerId, "FT");
    EXPECT_STREQ(programData.Description, "UM232H");
    EXPECT_STREQ(programData.SerialNumber, "FT000001");

    // What reached the module, and a second call passes the very same record.
    const sim::Eeprom& stored = sim::bench().eeprom();
    // `stored` is a reference into the bench, so after the second call below it shows what that
    // call wrote.
    EXPECT_EQ(stored.description, "UM232H");
    EXPECT_EQ(stored.programCount, 1u);
    const char* description = programData.Description;
    capturedOutput([&] { device->programEeprom(); });
    // Compares addresses, not text: the second call must leave the pointer itself unchanged.
    EXPECT_EQ(programData.Description, description);
    // The length is the offset of the first string pointer, so only the bytes before the strings
    // are compared.
    EXPECT_EQ(std::memcmp(&programData, &stored.record, offsetof(FT_PROGRAM_DATA, Manufacturer)),
              0);
}

// The success line does not depend on the status, so only the two lines before it tell a failed
// call from a good one.
TEST_F(UsbDeviceTest, EepromFailureIsReportedThenTheSuccessLineAllTheSame) {
    capturedOutput([&] { device->open(); });
    sim::bench().addFault({sim::Call::EeProgram, 0, 11});
    EXPECT_EQ(capturedOutput([&] { device->programEeprom(); }),
              "Did not program EEProm correctly.\nftStatus is: 11\n"
              "EEProm programmed successfully\n");
}

} // namespace
