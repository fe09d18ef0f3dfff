// The libftdi layer, libftdi1 and libusb against a virtual UM232H on a mocked USB bus, on
// virtual time. The tool's own classes drive it exactly as main does.
#include "board/adcBoard.h"
#include "libftdi/virtualFt232h.h"
#include "platform/sim/virtualClock.h"
#include "support/simBench.h"
#include "support/wholeRun.h"
#include "usb/d2xx.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::capturedOutput;

class LibftdiTest : public testsupport::SimBenchTest {
protected:
    static FT_HANDLE open(const char* text = "UM232H",
                          std::uint32_t flags = FT_OPEN_BY_DESCRIPTION) {
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(text), flags, &handle), FT_OK);
        return handle;
    }

    static std::uint16_t word(const sim::Ft232hImage& image, unsigned address) {
        return static_cast<std::uint16_t>(image[2 * address] | (image[2 * address + 1] << 8));
    }

    static std::size_t bitModeCalls(const sim::Bench& bench) {
        std::size_t n = 0;
        for (const auto& call : bench.log()) {
            n += call.call == sim::Call::SetBitMode && call.status == FT_OK;
        }
        return n;
    }
};

TEST_F(LibftdiTest, AFactoryModuleIsProgrammedOnceThenDrivesTheAdcAfterAReplug) {
    sim::VirtualFt232h module(sim::Bench::Scenario::FactoryFresh);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(testsupport::runAsMain(), testsupport::workingBenchOutput);
    // The layer knows the chip still runs on its old CBUS setting, and says so once.
    const std::string notes = ::testing::internal::GetCapturedStderr();
    const std::string replug = "adcboard: the module's EEPROM has been reprogrammed";
    EXPECT_NE(notes.find(replug), std::string::npos) << notes;
    EXPECT_EQ(notes.find(replug), notes.rfind(replug)) << notes;
    // The whole 93C56 was written once; the CBUS lines were not yet I/O, so the ADC heard
    // nothing, but every CBUS write reached the chip: the reset, then 121 in CBUS mode.
    EXPECT_EQ(module.eepromWordWrites(), 128u);
    EXPECT_TRUE(module.bench().adc().transfers().empty());
    EXPECT_EQ(bitModeCalls(module.bench()), 1u + 121u);
    // libftdi programs with a long latency timer; the layer puts the chip's default back.
    EXPECT_EQ(module.latencyTimerMs(), 16);

    // The image that reached the EEPROM, word by word.
    const sim::Ft232hImage& image = module.eeprom();
    struct Expected {
        unsigned address;
        std::uint16_t value;
        const char* meaning;
    };
    const Expected words[] = {
        {0x00, 0x0108,
         "FT1248 on channel A, D2XX driver; clock idles high, MSB first, "
         "no flow control, power save off"},
        {0x01, 0x0403, "vendor ID"},
        {0x02, 0x6014, "product ID"},
        {0x03, 0x0900, "device release: FT232H"},
        {0x04, 0xFAA0, "bus powered, remote wake-up; 250 x 2 mA"},
        {0x05, 0x000C, "suspend pull-downs, serial number enabled, no isochronous endpoints"},
        {0x06, 0x0000, "ACBUS and ADBUS 4 mA, no Schmitt input, fast slew"},
        {0x07, 0x0AA0, "manufacturer string at 0xA0, 10 bytes"},
        {0x08, 0x0EAA, "product string at 0xAA, 14 bytes"},
        {0x09, 0x12B8, "serial number string at 0xB8, 18 bytes"},
        {0x0A, 0x0000, "unused"},
        {0x0B, 0x0000, "unused"},
        {0x0C, 0x0000, "ACBUS0..3 tristate"},
        {0x0D, 0x0883, "ACBUS4 Tx/Rx LED, ACBUS5 I/O, ACBUS6 I/O, ACBUS7 tristate"},
        {0x0E, 0x0088, "ACBUS8 I/O, ACBUS9 I/O"},
        {0x0F, 0x0056, "93C56 EEPROM"},
    };
    for (const auto& [address, value, meaning] : words) {
        EXPECT_EQ(word(image, address), value) << "word " << address << ": " << meaning;
    }
    const std::vector<std::uint8_t> strings(image.begin() + 0xA0, image.begin() + 0xCD);
    const std::vector<std::uint8_t> expectedStrings = {
        10, 3, 'F', 0, 'T', 0, 'D', 0, 'I', 0,                                 // manufacturer
        14, 3, 'U', 0, 'M', 0, '2', 0, '3', 0, '2', 0, 'H', 0,                 // product
        18, 3, 'F', 0, 'T', 0, '0', 0, '0', 0, '0', 0, '0', 0, '0', 0, '1', 0, // serial number
        2,  3, 0};                                                             // PnP on
    EXPECT_EQ(strings, expectedStrings);

    // The same image, field by field, as the chip will read it.
    const sim::Ft232hSetting setting = sim::decodeFt232h(image);
    const FT_PROGRAM_DATA& r = setting.eeprom.record;
    EXPECT_TRUE(setting.checksumValid);
    EXPECT_EQ(setting.eeprom.manufacturer, "FTDI");
    EXPECT_EQ(setting.eeprom.description, "UM232H");
    EXPECT_EQ(setting.eeprom.serialNumber, "FT000001");
    const std::array<std::uint8_t, 10> cbus = {0,
                                               0,
                                               0,
                                               0,
                                               FT_232H_CBUS_TXRXLED,
                                               FT_232H_CBUS_IOMODE,
                                               FT_232H_CBUS_IOMODE,
                                               0,
                                               FT_232H_CBUS_IOMODE,
                                               FT_232H_CBUS_IOMODE};
    EXPECT_EQ(setting.eeprom.cbusFunctions(), cbus);
    EXPECT_EQ(r.IsFT1248H, 1);
    EXPECT_EQ(r.FT1248CpolH, 1);
    EXPECT_EQ(r.FT1248LsbH, 0);
    EXPECT_EQ(r.FT1248FlowControlH, 0);
    EXPECT_EQ(r.IsVCPH, 0);
    EXPECT_EQ(r.MaxPower, 500);
    EXPECT_EQ(r.SelfPowered, 0);
    EXPECT_EQ(r.RemoteWakeup, 1);
    EXPECT_EQ(r.PullDownEnableH, 1);
    EXPECT_EQ(r.SerNumEnableH, 1);
    EXPECT_EQ(r.PnP, 1);

    // Re-plugged, the chip runs on its new EEPROM: the control port reaches the ADC, whose
    // stream lands in dataBuffer.txt. The EEPROM already holds the image: no write.
    module.replug();
    EXPECT_EQ(testsupport::runAsMain(), testsupport::workingBenchOutput);
    EXPECT_EQ(module.eepromWordWrites(), 128u);
    const auto& adc = module.bench().adc();
    ASSERT_EQ(adc.transfers().size(), 2u);
    EXPECT_EQ(adc.transfers()[0], 0x9E0190u);
    EXPECT_EQ(adc.transfers()[1], 0x9E01B0u);
    EXPECT_EQ(adc.sampleRateHz(), 24414u);
    const auto lines = fileLines("dataBuffer.txt");
    ASSERT_EQ(lines.size(), 32u);
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(lines[i], testsupport::dumpLine(i, sim::Adc::streamByte(i)));
    }
    EXPECT_FALSE(module.bench().isOpen());
}

TEST_F(LibftdiTest, OpensOnlyAnFt232hWithTheGivenDescriptionOrSerialNumber) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    struct Case {
        const char* text;
        std::uint32_t flags;
        FT_STATUS status;
    };
    const Case cases[] = {
        {"UM232H", FT_OPEN_BY_DESCRIPTION, FT_OK},
        {"FT000001", 1, FT_OK},
        {"UM232", FT_OPEN_BY_DESCRIPTION, 2},
        {"UM232H", 1, 2},
        {"FT000002", 1, 2},
        {"UM232H", 4, 6},
    };
    for (const auto& [text, flags, status] : cases) {
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(text), flags, &handle), status)
            << text << " flags " << flags;
        EXPECT_EQ(handle != nullptr, status == FT_OK) << text;
        if (handle != nullptr) {
            EXPECT_TRUE(module.bench().isOpen());
            EXPECT_EQ(FT_Close(handle), FT_OK);
        }
        EXPECT_FALSE(module.bench().isOpen());
    }
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_OpenEx(nullptr, FT_OPEN_BY_DESCRIPTION, &handle), 6u);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("UM232H"), FT_OPEN_BY_DESCRIPTION, nullptr), 6u);

    module.unplug();
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("UM232H"), FT_OPEN_BY_DESCRIPTION, &handle), 2u);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(LibftdiTest, ANewDescriptionTakesEffectAtTheNextPlugInOnly) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    sim::Eeprom stored = module.bench().eeprom();
    char renamed[] = "Renamed";
    FT_PROGRAM_DATA record = stored.record;
    record.Manufacturer = stored.manufacturer.data();
    record.ManufacturerId = stored.manufacturerId.data();
    record.Description = renamed;
    record.SerialNumber = stored.serialNumber.data();
    ASSERT_EQ(FT_EE_Program(handle, &record), FT_OK);
    ASSERT_EQ(FT_Close(handle), FT_OK);

    // The chip still answers to the strings it was plugged in with, open after open.
    for (int session = 0; session < 2; ++session) {
        handle = open("UM232H");
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(FT_Close(handle), FT_OK);
    }
    FT_HANDLE other = nullptr;
    EXPECT_EQ(FT_OpenEx(renamed, FT_OPEN_BY_DESCRIPTION, &other), 2u);

    module.replug();
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("UM232H"), FT_OPEN_BY_DESCRIPTION, &other), 2u);
    handle = open("Renamed");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(module.bench().activeDescription(), "Renamed");
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(LibftdiTest, NullGarbageAndClosedHandlesAreInvalidAndNeverUsed) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE closed = open();
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(FT_Close(closed), FT_OK);
    int notAHandle = 0;
    FT_PROGRAM_DATA record{};
    std::uint8_t buffer[8];
    for (FT_HANDLE handle : {FT_HANDLE{nullptr}, FT_HANDLE{&notAHandle}, closed}) {
        std::uint32_t got = 99;
        EXPECT_EQ(FT_SetBitMode(handle, 0xF0, FT_BITMODE_CBUS_BITBANG), 1u);
        EXPECT_EQ(FT_SetTimeouts(handle, 5000, 1000), 1u);
        EXPECT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), 1u);
        EXPECT_EQ(FT_Read(handle, buffer, sizeof buffer, &got), 1u);
        EXPECT_EQ(got, 0u) << "a failed read returns no bytes";
        EXPECT_EQ(FT_EE_Program(handle, &record), 1u);
        EXPECT_EQ(FT_Close(handle), 1u);
    }
    EXPECT_EQ(bitModeCalls(module.bench()), 0u);
}

TEST_F(LibftdiTest, AReadWaitsForItsCountOrItsTimeOutAndKeepsToTheStream) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_SetTimeouts(handle, 100, 100), FT_OK);
    std::uint8_t buffer[600];
    std::uint32_t got = 0;

    // The whole count, at once: the ADC's stream from its start after the purge, across
    // the modem-status bytes of every USB packet.
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    sim::virtualClock().sleep(10);
    ASSERT_EQ(FT_Read(handle, buffer, sizeof buffer, &got), FT_OK);
    ASSERT_EQ(got, sizeof buffer);
    for (unsigned i = 0; i < got; ++i) {
        ASSERT_EQ(buffer[i], sim::Adc::streamByte(i)) << "byte " << i;
    }

    // Nothing comes: the read ends at its time-out, with FT_OK and no bytes.
    module.bench().setAdcAttached(false);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX), FT_OK);
    std::uint64_t start = sim::virtualClock().now();
    EXPECT_EQ(FT_Read(handle, buffer, 50, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(sim::virtualClock().now() - start, 100u);
    // The virtual chip answers each transfer when its latency timer runs out; on the real bus
    // libusb cancels the last one at the deadline, here it ends within one latency period.
    EXPECT_LE(sim::virtualClock().now() - start, 100u + module.latencyTimerMs());

    // Some of it comes: the read returns what arrived once the time-out passed.
    module.bench().setAdcAttached(true);
    module.bench().limitReads(20);
    start = sim::virtualClock().now();
    EXPECT_EQ(FT_Read(handle, buffer, 50, &got), FT_OK);
    EXPECT_EQ(got, 20u);
    EXPECT_GE(sim::virtualClock().now() - start, 100u);

    EXPECT_EQ(FT_Read(handle, nullptr, 50, &got), 6u);
    EXPECT_EQ(FT_Read(handle, buffer, 50, nullptr), 6u);
    EXPECT_EQ(FT_Purge(handle, 0), 6u);
    EXPECT_EQ(FT_Purge(handle, 4), 6u);
    EXPECT_EQ(FT_SetBitMode(handle, 0xF0, 0x03), 6u);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(LibftdiTest, AnEepromThatDoesNotKeepTheImageFailsTheVerify) {
    sim::VirtualFt232h module(sim::Bench::Scenario::FactoryFresh);
    module.setEepromWriteProtected(true);
    auto device = std::make_unique<UsbDevice>();
    const std::string out = capturedOutput([&] {
        device->open();
        device->programEeprom();
    });
    EXPECT_EQ(out, "Opened device\nDid not program EEProm correctly.\nftStatus is: 11\n"
                   "EEProm programmed successfully\n");
    EXPECT_EQ(module.eepromWordWrites(), 128u);
}

TEST_F(LibftdiTest, ARecordTheChipCannotTakeIsAnInvalidParameter) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    char text[] = "x";
    const auto base = [&] {
        FT_PROGRAM_DATA r{};
        r.Signature2 = 0xFFFFFFFF;
        r.Version = 5;
        r.Manufacturer = r.ManufacturerId = r.Description = r.SerialNumber = text;
        return r;
    };
    std::vector<std::pair<const char*, FT_PROGRAM_DATA>> cases;
    auto add = [&](const char* name, auto change) {
        FT_PROGRAM_DATA r = base();
        change(r);
        cases.emplace_back(name, r);
    };
    add("signature", [](FT_PROGRAM_DATA& r) { r.Signature2 = 0; });
    add("layout version 4", [](FT_PROGRAM_DATA& r) { r.Version = 4; });
    add("no description", [](FT_PROGRAM_DATA& r) { r.Description = nullptr; });
    add("two interface modes", [](FT_PROGRAM_DATA& r) { r.IsFifoH = r.IsFT1248H = 1; });
    add("CBUS function 13", [](FT_PROGRAM_DATA& r) { r.Cbus5H = 13; });
    add("drive 6 mA", [](FT_PROGRAM_DATA& r) { r.ACDriveCurrentH = 6; });
    for (auto& [name, record] : cases) {
        EXPECT_EQ(FT_EE_Program(handle, &record), 6u) << name;
    }
    EXPECT_EQ(FT_EE_Program(handle, nullptr), 6u);
    // Strings longer than the EEPROM holds.
    std::string longText(30, 'a');
    FT_PROGRAM_DATA tooLong = base();
    tooLong.Manufacturer = tooLong.Description = longText.data();
    EXPECT_EQ(FT_EE_Program(handle, &tooLong), 11u);
    EXPECT_EQ(module.eepromWordWrites(), 0u);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(LibftdiTest, AClosedHandleNeverBecomesValidAgain) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    std::vector<FT_HANDLE> closed;
    for (int i = 0; i < 20; ++i) {
        FT_HANDLE handle = open();
        ASSERT_NE(handle, nullptr);
        for (FT_HANDLE old : closed) {
            ASSERT_NE(handle, old) << "a new open gave out a closed handle again";
            EXPECT_EQ(FT_SetTimeouts(old, 1, 1), FT_INVALID_HANDLE);
        }
        EXPECT_EQ(FT_SetTimeouts(handle, 1, 1), FT_OK);
        ASSERT_EQ(FT_Close(handle), FT_OK);
        closed.push_back(handle);
    }
}

// The recorder reads on one thread and stops from another, and a cable can be pulled at any
// time: the read in progress ends with a status, the module is released once, and nothing is
// used after it was freed. Before streaming the read waits in libusb, once streaming it waits
// on the receive queue.
TEST_F(LibftdiTest, AReadInProgressEndsWhenTheHandleIsClosedOrTheModulePulledOut) {
    struct Case {
        const char* name;
        bool streaming;
        bool unplug;
        FT_STATUS readStatus;
        FT_STATUS closeStatus; // the close by the reading side afterwards
    };
    const Case cases[] = {
        {"closed by another thread", false, false, FT_INVALID_HANDLE, FT_INVALID_HANDLE},
        {"module pulled out", false, true, FT_IO_ERROR, FT_IO_ERROR},
        {"streaming, closed by another thread", true, false, FT_INVALID_HANDLE, FT_INVALID_HANDLE},
        {"streaming, module pulled out", true, true, FT_IO_ERROR, FT_IO_ERROR},
    };
    for (const auto& [name, streaming, unplug, readStatus, closeStatus] : cases) {
        SCOPED_TRACE(name);
        sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
        module.bench().setAdcAttached(false);
        FT_HANDLE handle = open();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(FT_SetTimeouts(handle, 0, 1000), FT_OK); // 0: the read waits for ever
        if (streaming) {
            ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 0), FT_OK);
        }
        const std::uint64_t start = sim::virtualClock().now();
        auto reader = std::async(std::launch::async, [handle] {
            std::vector<std::uint8_t> buffer(65536);
            std::uint32_t got = 99;
            const FT_STATUS status = FT_Read(handle, buffer.data(), 65536, &got);
            return std::make_pair(status, got);
        });
        // The idle chip answers once per latency period: the read has waited through several.
        while (sim::virtualClock().now() < start + 10u * module.latencyTimerMs()) {
            std::this_thread::yield();
        }
        if (unplug) {
            module.unplug();
        } else {
            EXPECT_EQ(FT_Close(handle), FT_OK);
        }
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto [status, got] = reader.get();
        if (streaming && unplug && status == FT_OK) {
            // Bytes the stream had queued (the idle chip's last few) are the reader's, and
            // transfers that completed as the module went may bring a few more; then a read
            // fails, and returns nothing.
            EXPECT_GT(got, 0u);
            std::vector<std::uint8_t> more(65536);
            std::uint32_t after = 99;
            FT_STATUS next = FT_OK;
            for (int reads = 0; reads < 16 && next == FT_OK; ++reads) {
                next = FT_Read(handle, more.data(), 65536, &after);
                EXPECT_TRUE(next != FT_OK || after > 0) << "a read that returns nothing succeeded";
            }
            EXPECT_EQ(next, readStatus);
            EXPECT_EQ(after, 0u);
        } else {
            EXPECT_EQ(status, readStatus);
            EXPECT_EQ(got, 0u);
        }
        EXPECT_EQ(FT_Close(handle), closeStatus);
        std::uint32_t count = 99;
        std::uint8_t byte = 0;
        EXPECT_EQ(FT_Read(handle, &byte, 1, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(count, 0u);
    }
}

TEST_F(LibftdiTest, WithDebugOnEachLibusbErrorIsNamedWithTheStatusItBecameOnStandardError) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    module.unplug();
    const auto failingCalls = [&handle] {
        std::uint8_t byte = 0;
        std::uint32_t got = 0;
        EXPECT_EQ(FT_SetBitMode(handle, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_IO_ERROR);
        EXPECT_EQ(FT_Read(handle, &byte, 1, &got), FT_IO_ERROR);
        EXPECT_EQ(FT_Close(handle), FT_IO_ERROR);
    };
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setenv("ADCBOARD_DEBUG", "1", 1), 0);
    const std::string out = capturedOutput(failingCalls);
    unsetenv("ADCBOARD_DEBUG");
    EXPECT_EQ(out, "") << "standard output is the tool's";
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "adcboard: FT_SetBitMode: libusb_kernel_driver_active: LIBUSB_ERROR_NO_DEVICE (-4)"
        " -> FT_IO_ERROR (4)\n"
        "adcboard: FT_Read: libusb_kernel_driver_active: LIBUSB_ERROR_NO_DEVICE (-4)"
        " -> FT_IO_ERROR (4)\n"
        "adcboard: FT_Close: ftdi_usb_close: LIBUSB_ERROR_NO_DEVICE (-4) -> FT_IO_ERROR (4)\n");

    // Without it, the layer says nothing.
    module.replug();
    handle = open();
    ASSERT_NE(handle, nullptr);
    module.unplug();
    ::testing::internal::CaptureStderr();
    failingCalls();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The most common failure, no module found: with debug on, the layer tells what the bus held
// and why each FT232H there was not taken; without it, nothing.
TEST_F(LibftdiTest, WithDebugOnAnOpenThatFindsNoModuleSaysWhatWasOnTheBus) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    const auto openFails = [](const char* text, std::uint32_t flags, FT_STATUS status) {
        FT_HANDLE handle = nullptr;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(text), flags, &handle), status) << text;
        EXPECT_EQ(handle, nullptr);
        return ::testing::internal::GetCapturedStderr();
    };
    ASSERT_EQ(setenv("ADCBOARD_DEBUG", "1", 1), 0);
    struct Case {
        const char* text;
        std::uint32_t flags;
        const char* why;
    };
    const std::string module1 = "FT232H \"UM232H\", serial number \"FT000001\": ";
    for (const auto& [text, flags, why] :
         {Case{"UM232", FT_OPEN_BY_DESCRIPTION, "not the description asked for"},
          Case{"FT000002", 1, "not the serial number asked for"}}) {
        const std::string said = openFails(text, flags, FT_DEVICE_NOT_FOUND);
        const std::string by = flags == 1 ? "serial number" : "description";
        EXPECT_NE(said.find("adcboard: libftdi layer: no module with " + by + " \"" + text +
                            "\" was opened: 1 USB devices on the bus, 1 of them FT232H\n"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("adcboard: libftdi layer:   bus 1 device 2 (0403:6014): " + module1 +
                            why + "\n"),
                  std::string::npos)
            << said;
    }

    // Open already: the second open finds it, but cannot have it.
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    std::string said = openFails("UM232H", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_OPENED);
    EXPECT_NE(said.find(module1 + "cannot be opened ("), std::string::npos) << said;
    EXPECT_EQ(FT_Close(handle), FT_OK);

    module.unplug();
    said = openFails("UM232H", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND);
    EXPECT_NE(said.find("0 of them FT232H\n"), std::string::npos) << said;
    EXPECT_NE(said.find("no FT232H at all: is the module plugged in"), std::string::npos) << said;
    unsetenv("ADCBOARD_DEBUG");

    // Without it, the layer says nothing.
    EXPECT_EQ(openFails("UM232H", FT_OPEN_BY_DESCRIPTION, FT_DEVICE_NOT_FOUND), "");
}

// ---- Streaming and inspection ----

TEST_F(LibftdiTest, StreamingDeliversTheWholeStreamInOrderInLargeReads) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_SetTimeouts(handle, 5000, 1000), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
    EXPECT_EQ(module.latencyTimerMs(), 2);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 0), FT_OK);
    // 2 MiB, under the receive queue's 4 MiB: however far the transfers run ahead of this
    // thread, nothing may be dropped.
    constexpr std::uint32_t block = 65536;
    constexpr std::uint32_t blocks = 32;
    std::vector<std::uint8_t> received(block * blocks);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        std::uint32_t got = 0;
        ASSERT_EQ(FT_Read(handle, received.data() + i * block, block, &got), FT_OK);
        ASSERT_EQ(got, block) << "block " << i;
    }
    for (std::uint32_t k = 0; k < received.size(); ++k) {
        ASSERT_EQ(received[k], sim::Adc::streamByte(k)) << "stream byte " << k;
    }
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// The chip sends whole 512-byte packets whatever the host asked for: any multiple of 64 that
// the driver accepts still streams without an overflow, and the stream arrives whole.
TEST_F(LibftdiTest, TransfersOfAnyAcceptedSizeTakeWholePackets) {
    for (const std::uint32_t size : {64u, 192u, 4160u, 65536u - 64u}) {
        SCOPED_TRACE(size);
        sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
        FT_HANDLE handle = open();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(FT_SetTimeouts(handle, 5000, 1000), FT_OK);
        ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
        ASSERT_EQ(FT_SetUSBParameters(handle, size, 0), FT_OK);
        std::vector<std::uint8_t> received(262144);
        std::uint32_t got = 0;
        ASSERT_EQ(FT_Read(handle, received.data(), 262144, &got), FT_OK);
        ASSERT_EQ(got, 262144u);
        for (std::uint32_t k = 0; k < got; ++k) {
            ASSERT_EQ(received[k], sim::Adc::streamByte(k)) << "stream byte " << k;
        }
        EXPECT_EQ(FT_Close(handle), FT_OK);
    }
}

// A transfer that fails on the bus loses its packet, not the stream: the layer sends it out
// again, a read stops short at the gap with every byte before it, the next read fails once,
// and the stream goes on after the bytes lost.
TEST_F(LibftdiTest, AFailedTransferIsSentAgainAndItsGapFailsOneRead) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_SetTimeouts(handle, 5000, 1000), FT_OK);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    module.failBulkInPacket(300); // in the third transfer of 128 packets
    ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 0), FT_OK);
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> block(65536);
    unsigned failures = 0;
    std::size_t gapAt = 0;
    while (received.size() < 1'000'000) {
        std::uint32_t got = 0;
        const FT_STATUS status = FT_Read(handle, block.data(), 65536, &got);
        if (status != FT_OK) {
            EXPECT_EQ(status, FT_IO_ERROR);
            EXPECT_EQ(got, 0u);
            gapAt = received.size();
            ASSERT_LE(++failures, 1u);
            continue;
        }
        ASSERT_GT(got, 0u);
        received.insert(received.end(), block.begin(), block.begin() + got);
    }
    ASSERT_EQ(failures, 1u);
    // The stream in order, but for the lost packet (at most its 510 bytes), which lies within
    // the failed transfer's bytes: after the failed read, and less than a transfer after it.
    std::size_t jump = 0;
    while (jump < received.size() && received[jump] == sim::Adc::streamByte(jump)) {
        ++jump;
    }
    EXPECT_GE(jump, gapAt);
    EXPECT_LT(jump, gapAt + 65536);
    const auto matchesFrom = [&](std::size_t lost) {
        for (std::size_t k = jump; k < jump + 4096; ++k) {
            if (received[k] != sim::Adc::streamByte(k + lost)) {
                return false;
            }
        }
        return true;
    };
    std::size_t lost = 1;
    while (lost <= 2 * 65536 && !matchesFrom(lost)) {
        ++lost;
    }
    EXPECT_LE(lost, 510u);
    for (std::size_t k = jump; k < received.size(); ++k) {
        ASSERT_EQ(received[k], sim::Adc::streamByte(k + lost)) << "byte " << k;
    }
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

// The module pulled out while bytes wait in the queue: reads still take them, then fail.
TEST_F(LibftdiTest, AfterTheModuleIsGoneTheQueuedBytesAreStillRead) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_SetTimeouts(handle, 1000, 1000), FT_OK);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    ASSERT_EQ(FT_SetUSBParameters(handle, 65536, 0), FT_OK);
    std::uint32_t queued = 0;
    while (queued < 100000) {
        ASSERT_EQ(FT_GetQueueStatus(handle, &queued), FT_OK);
        std::this_thread::yield();
    }
    module.unplug();
    // More than the queue holds: the read ends when the stream does, with what it has taken.
    std::vector<std::uint8_t> buffer(8u << 20);
    std::vector<std::uint8_t> all;
    std::uint32_t got = 0;
    ASSERT_EQ(FT_Read(handle, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got),
              FT_OK);
    EXPECT_GE(got, 100000u) << "the bytes taken from the queue are the caller's";
    all.insert(all.end(), buffer.begin(), buffer.begin() + got);
    // Transfers that completed before the unplug may still be queued after it; then reads fail.
    FT_STATUS status = FT_OK;
    for (int i = 0; i < 100 && status == FT_OK; ++i) {
        status = FT_Read(handle, buffer.data(), 65536, &got);
        all.insert(all.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_EQ(status, FT_IO_ERROR);
    EXPECT_EQ(got, 0u);
    for (std::size_t k = 0; k < all.size(); ++k) {
        ASSERT_EQ(all[k], sim::Adc::streamByte(k)) << "stream byte " << k;
    }
    FT_Close(handle);
}

// Nobody reads: the queue fills until it could not take what the transfers in flight may bring,
// and the layer stops asking the module for more, as the driver does; nothing is dropped on the
// host, and reads then go on with the stream where it stopped. A purge empties the queue.
TEST_F(LibftdiTest, AFullReceiveQueueStopsTheTransfersAndDropsNothing) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX), FT_OK);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setenv("ADCBOARD_DEBUG", "1", 1), 0);
    ASSERT_EQ(FT_SetUSBParameters(handle, 16384, 16384), FT_OK);
    constexpr std::uint32_t capacity = 4u << 20;
    constexpr std::uint32_t inFlight = 8 * 16384;
    std::uint32_t queued = 0;
    while (queued + inFlight < capacity) {
        ASSERT_EQ(FT_GetQueueStatus(handle, &queued), FT_OK);
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(FT_GetQueueStatus(handle, &queued), FT_OK);
    EXPECT_LE(queued, capacity);
    // Twice the queue read back: the stream from its first byte, with no byte missing.
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t at = 0;
    for (int i = 0; i < 128; ++i) {
        std::uint32_t got = 0;
        ASSERT_EQ(FT_Read(handle, buffer.data(), 65536, &got), FT_OK);
        ASSERT_EQ(got, 65536u);
        for (std::uint32_t k = 0; k < got; ++k, ++at) {
            ASSERT_EQ(buffer[k], sim::Adc::streamByte(at)) << "stream byte " << at;
        }
    }
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX), FT_OK);
    ASSERT_EQ(FT_GetQueueStatus(handle, &queued), FT_OK);
    EXPECT_LT(queued, capacity / 2);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    unsetenv("ADCBOARD_DEBUG");
    const std::string notes = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(notes.find("dropped"), std::string::npos) << notes;
}

TEST_F(LibftdiTest, StreamingSettingsRefuseWhatTheDriverRefuses) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    struct Sizes {
        std::uint32_t in, out;
        FT_STATUS status;
    };
    const Sizes sizes[] = {{0, 0, 6},   {63, 0, 6},     {100, 0, 6},         {65600, 0, 6},
                           {64, 65, 6}, {64, 0, FT_OK}, {65536, 4096, FT_OK}};
    for (const auto& [in, out, status] : sizes) {
        EXPECT_EQ(FT_SetUSBParameters(handle, in, out), status) << in << ", " << out;
    }
    EXPECT_EQ(FT_SetLatencyTimer(handle, 1), 6u);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 255), FT_OK);
    EXPECT_EQ(module.latencyTimerMs(), 255);
    EXPECT_EQ(FT_GetQueueStatus(handle, nullptr), 6u);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    std::uint32_t queued = 99;
    EXPECT_EQ(FT_GetQueueStatus(handle, &queued), FT_INVALID_HANDLE);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(FT_SetUSBParameters(handle, 64, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 16), FT_INVALID_HANDLE);
}

TEST_F(LibftdiTest, EepromReadGivesTheRecordAndStringsTheChipHolds) {
    for (const auto scenario :
         {sim::Bench::Scenario::Configured, sim::Bench::Scenario::FactoryFresh}) {
        sim::VirtualFt232h module(scenario);
        FT_HANDLE handle = open();
        ASSERT_NE(handle, nullptr);
        char manufacturer[32], manufacturerId[16], description[64], serial[16];
        FT_PROGRAM_DATA r{};
        EXPECT_EQ(FT_EE_Read(handle, &r), 6u) << "the caller's string buffers are missing";
        r.Manufacturer = manufacturer;
        r.ManufacturerId = manufacturerId;
        r.Description = description;
        r.SerialNumber = serial;
        ASSERT_EQ(FT_EE_Read(handle, &r), FT_OK);
        // The reference: the test's own decoding of the image in the virtual EEPROM.
        const sim::Ft232hSetting held = sim::decodeFt232h(module.eeprom());
        const FT_PROGRAM_DATA& e = held.eeprom.record;
        EXPECT_EQ(r.Signature1, 0u);
        EXPECT_EQ(r.Signature2, 0xFFFFFFFFu);
        EXPECT_EQ(r.Version, 5u);
        EXPECT_EQ(std::string(manufacturer), held.eeprom.manufacturer);
        EXPECT_EQ(std::string(description), held.eeprom.description);
        EXPECT_EQ(std::string(serial), held.eeprom.serialNumber);
        EXPECT_EQ(std::string(manufacturerId), "FT");
        const std::pair<const char*, std::pair<unsigned, unsigned>> fields[] = {
            {"VendorId", {r.VendorId, e.VendorId}},
            {"ProductId", {r.ProductId, e.ProductId}},
            {"MaxPower", {r.MaxPower, e.MaxPower}},
            {"PnP", {r.PnP, e.PnP}},
            {"SelfPowered", {r.SelfPowered, e.SelfPowered}},
            {"RemoteWakeup", {r.RemoteWakeup, e.RemoteWakeup}},
            {"PullDownEnableH", {r.PullDownEnableH, e.PullDownEnableH}},
            {"SerNumEnableH", {r.SerNumEnableH, e.SerNumEnableH}},
            {"IsFT1248H", {r.IsFT1248H, e.IsFT1248H}},
            {"IsFifoH", {r.IsFifoH, e.IsFifoH}},
            {"IsVCPH", {r.IsVCPH, e.IsVCPH}},
            {"FT1248CpolH", {r.FT1248CpolH, e.FT1248CpolH}},
            {"FT1248LsbH", {r.FT1248LsbH, e.FT1248LsbH}},
            {"FT1248FlowControlH", {r.FT1248FlowControlH, e.FT1248FlowControlH}},
            {"PowerSaveEnableH", {r.PowerSaveEnableH, e.PowerSaveEnableH}},
            {"ACDriveCurrentH", {r.ACDriveCurrentH, 4}},
            {"ADDriveCurrentH", {r.ADDriveCurrentH, 4}},
        };
        for (const auto& [field, values] : fields) {
            EXPECT_EQ(values.first, values.second) << field;
        }
        const std::array<std::uint8_t, 10> cbus = {r.Cbus0H, r.Cbus1H, r.Cbus2H, r.Cbus3H,
                                                   r.Cbus4H, r.Cbus5H, r.Cbus6H, r.Cbus7H,
                                                   r.Cbus8H, r.Cbus9H};
        EXPECT_EQ(cbus, held.eeprom.cbusFunctions());
        EXPECT_EQ(FT_Close(handle), FT_OK);
    }
}

TEST_F(LibftdiTest, TheDeviceListShowsEachFt232hAndWhetherItIsInUse) {
    sim::VirtualFt232h module(sim::Bench::Scenario::Configured);
    std::uint32_t count = 0;
    std::uint32_t flags = 99, type = 0, id = 0, location = 0;
    char serial[16] = {}, description[64] = {};
    FT_HANDLE listed = &count;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, &flags, &type, &id, &location, serial, description, &listed),
        FT_OK);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(type, FT_DEVICE_232H);
    EXPECT_EQ(id, 0x04036014u);
    EXPECT_EQ(std::string(serial), "FT000001");
    EXPECT_EQ(std::string(description), "UM232H");
    EXPECT_EQ(listed, nullptr);
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(1, &flags, &type, &id, &location, serial, description, &listed),
        FT_DEVICE_NOT_FOUND);

    // Open here: in use, with this process's handle. The list is taken when it is built.
    FT_HANDLE handle = open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, &flags, &type, &id, &location, serial, description, &listed),
        FT_OK);
    EXPECT_EQ(flags, FT_FLAGS_OPENED);
    EXPECT_EQ(listed, handle);
    EXPECT_EQ(std::string(description), "UM232H");
    // Listing did not disturb the open module.
    EXPECT_EQ(FT_SetBitMode(handle, 0xF0, FT_BITMODE_CBUS_BITBANG), FT_OK);
    EXPECT_TRUE(module.bench().isOpen());
    EXPECT_EQ(FT_Close(handle), FT_OK);

    module.unplug();
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), 6u);
}

} // namespace
