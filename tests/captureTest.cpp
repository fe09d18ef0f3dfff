/*
 * Runs the device's capture against the simulated bench and checks what it leaves behind: the
 * calls in the bench's log, the byte ring, the sizes of the channel rings, the text dump and the
 * printed messages. A capture raises chip select, reads one block into a staging buffer, moves
 * what arrived into `dataBuffer`, writes the first 32 positions to dataBuffer.txt and then pauses.
 * Failure cases are set up on the bench before the call, and time is virtual, so time-outs and
 * pauses can be compared exactly.
 */
#include "support/simBench.h"
#include "usb/usbDevice.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using testsupport::capturedOutput;
using testsupport::dumpLine;

// Gives each test an initialised device of its own. The base class has to be set up before
// `initialize()` runs, and the device has to be gone before the base is torn down.
class CaptureTest : public testsupport::SimBenchTest {
protected:
    void SetUp() override {
        SimBenchTest::SetUp();
        capturedOutput([&] { device->initialize(); });
        // `initialize()` logs calls too, so tests index the log from here to see only what the
        // capture did.
        firstCall = sim::bench().log().size();
    }
    void TearDown() override {
        // Destroyed inside `capturedOutput` so that anything printed on the way out stays out of
        // the test's own output.
        capturedOutput([&] { device.reset(); });
        SimBenchTest::TearDown();
    }

    std::unique_ptr<UsbDevice> device = std::make_unique<UsbDevice>();
    std::size_t firstCall = 0;
};

TEST_F(CaptureTest, AFullBlockIsStoredAndItsFirst32BytesDumped) {
    const std::string out = capturedOutput([&] { device->capture(); });
    EXPECT_EQ(out, "");

    const auto& log = sim::bench().log();
    ASSERT_EQ(log.size() - firstCall, 2u);
    EXPECT_EQ(log[firstCall].call, sim::Call::SetBitMode);
    EXPECT_EQ(log[firstCall].arg1 & 0x08, 0x08u) << "chip select is high before the read";
    EXPECT_EQ(log[firstCall + 1].call, sim::Call::Read);
    EXPECT_EQ(log[firstCall + 1].arg1, 50u);
    EXPECT_EQ(device->bytesReceived, 50u);
    EXPECT_EQ(device->dataBuffer.count(), 50u);
    EXPECT_EQ(device->dataBuffer.getCapacity(), 326400u);
    // Capturing only sizes the channel rings; they stay empty until `decodeSamples()` moves data
    // out of the byte ring.
    for (const auto& ring : device->channelBuffers) {
        EXPECT_EQ(ring.getCapacity(), 5005u);
        EXPECT_EQ(ring.count(), 0u);
    }

    // The bytes arrive in stream order from the start of a frame.
    const auto lines = fileLines("dataBuffer.txt");
    ASSERT_EQ(lines.size(), 32u);
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(device->dataBuffer.item(i), sim::Adc::streamByte(i));
        EXPECT_EQ(lines[i], dumpLine(i, sim::Adc::streamByte(i)));
    }
    // The pause comes after the file is written.
    ASSERT_FALSE(sim::virtualClock().sleeps().empty());
    EXPECT_EQ(sim::virtualClock().sleeps().back().ms, 2000u);
    // The virtual clock has not moved between the last logged call and the pause, so the two times
    // are equal.
    EXPECT_EQ(sim::virtualClock().sleeps().back().atMs, log.back().timeMs);
}

TEST_F(CaptureTest, ACapturedBlockDecodesToTheAdcsFirstSamples) {
    capturedOutput([&] { device->capture(); });
    // 50 bytes from a frame start: the even channels' first half-frame and 18 bytes more.
    EXPECT_EQ(capturedOutput([&] { EXPECT_TRUE(device->decodeSamples()); }), "");
    // The first call used up 32 bytes: 24 that carry sample bits and 8 idle ones up to the next
    // edge of bit 0. That leaves 50 - 32 = 18, fewer than the 50 a decode needs, so this call
    // returns false and consumes nothing.
    EXPECT_FALSE(device->decodeSamples());
    EXPECT_EQ(device->dataBuffer.count(), 18u);
    for (unsigned c = 0; c < UsbDevice::maxChannels; ++c) {
        const auto& ring = device->channelBuffers[c];
        ASSERT_EQ(ring.count(), c % 2 == 0 ? 1u : 0u) << "channel " << c;
        if (c % 2 == 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(device->channelBuffers[c].item(0)),
                      sim::Adc::sample(c, 0))
                << "channel " << c;
        }
    }
}

TEST_F(CaptureTest, NothingArrivesBeforeTheTimeout) {
    sim::bench().limitReads(0);
    const std::uint64_t start = sim::virtualClock().now();
    const std::string out = capturedOutput([&] { device->capture(); });
    EXPECT_EQ(out, "Bytes received is: 0, should have been: 50\n");
    // 5000 ms pass in the read and 2000 ms in the pause, which is not skipped when no data came:
    // 7000 ms in all.
    EXPECT_EQ(sim::virtualClock().now() - start, 5000u + 2000u) << "read time-out, then pause";
    EXPECT_EQ(device->dataBuffer.count(), 0u);
    const auto lines = fileLines("dataBuffer.txt");
    ASSERT_EQ(lines.size(), 32u);
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(lines[i], dumpLine(i, 0)) << "unfilled positions show 0";
    }
}

TEST_F(CaptureTest, AShortBlockKeepsOnlyWhatArrived) {
    sim::bench().limitReads(20);
    EXPECT_EQ(capturedOutput([&] { device->capture(); }),
              "Bytes received is: 20, should have been: 50\n");
    EXPECT_EQ(device->dataBuffer.count(), 20u);
    const auto lines = fileLines("dataBuffer.txt");
    ASSERT_EQ(lines.size(), 32u);
    // Position 19 is the last of the 20 bytes that arrived; from 20 on the dump shows 0.
    EXPECT_EQ(lines[19], dumpLine(19, sim::Adc::streamByte(19)));
    EXPECT_EQ(lines[20], dumpLine(20, 0));
}

TEST_F(CaptureTest, AFailedReadIsReportedAndTheDumpStillHappens) {
    sim::bench().addFault({sim::Call::Read, 0, 4});
    EXPECT_EQ(capturedOutput([&] { device->capture(); }),
              "Did not read Rx buffer.\nftStatus is: 4\n"
              "Bytes received is: 0, should have been: 50\n");
    EXPECT_EQ(fileLines("dataBuffer.txt").size(), 32u);
}

TEST_F(CaptureTest, AReadOnAVanishedModuleIsShortNotTheLastCaptureAgain) {
    capturedOutput([&] { device->capture(); });
    ASSERT_EQ(device->bytesReceived, 50u);
    // Chip select now fails as well, yet the capture still goes on to the read, so both errors are
    // printed before the short count.
    sim::bench().unplug();
    // The library fails without writing the count: the tool must not take the 50 bytes of the
    // first capture, still in the staging buffer, for new ones.
    EXPECT_EQ(capturedOutput([&] { device->capture(); }),
              "GpioPin write had an error. ftStatus is: 4\n"
              "Did not read Rx buffer.\nftStatus is: 4\n"
              "Bytes received is: 0, should have been: 50\n");
    EXPECT_EQ(device->bytesReceived, 0u);
    EXPECT_EQ(device->dataBuffer.count(), 0u);
    const auto lines = fileLines("dataBuffer.txt");
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines[5], dumpLine(5, 0));
}

TEST_F(CaptureTest, ASampleCountWhoseRingSizeOverflowsIsRefused) {
    // The first count past the limit, one whose ring size would wrap to a small block, and the
    // largest.
    for (const std::uint32_t n : {UsbDevice::maxCaptureSamples + 1, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
        // Odd sizes as markers: a refused capture must return before it resizes any ring, so 77
        // and 7 have to survive.
        device->dataBuffer.resize(77);
        for (auto& ring : device->channelBuffers) {
            ring.resize(7);
        }
        const std::size_t calls = sim::bench().log().size();
        bool accepted = true;
        const std::string out = capturedOutput([&] { accepted = device->captureSamples(n); });
        EXPECT_FALSE(accepted) << n;
        // 67108763 is 2^26 - 101. At 64 bytes a frame, 2^26 frames would be 2^32 bytes, one more
        // than a 32-bit size can hold.
        EXPECT_EQ(out, "Did not capture " + std::to_string(n) +
                           " samples: one capture holds at most 67108763; ask for fewer.\n");
        EXPECT_EQ(sim::bench().log().size(), calls) << n << ": no read";
        EXPECT_EQ(device->dataBuffer.getCapacity(), 77u) << n;
        for (const auto& ring : device->channelBuffers) {
            EXPECT_EQ(ring.getCapacity(), 7u) << n;
        }
    }
}

TEST_F(CaptureTest, OnlyTheChannelRingsInUseAreSized) {
    for (const std::uint8_t count : {std::uint8_t{3}, std::uint8_t{0}}) {
        // The marker size 7 shows which rings the capture left alone. With 3 channels, rings 0 to
        // 2 become 5005 and the rest stay at 7; with 0 channels all eight stay, and the byte ring
        // is still filled.
        for (auto& ring : device->channelBuffers) {
            ring.resize(7);
        }
        device->setChannelCount(count);
        capturedOutput([&] { device->capture(); });
        for (unsigned c = 0; c < 8; ++c) {
            EXPECT_EQ(device->channelBuffers[c].getCapacity(), c < count ? 5005u : 7u)
                << "channel count " << int{count} << ", ring " << c;
        }
        EXPECT_EQ(device->dataBuffer.count(), 50u);
    }
}

TEST_F(CaptureTest, AnEarlierDumpIsReplacedNotAppendedTo) {
    {
        std::ofstream old("dataBuffer.txt");
        // 100 lines are more than the 32 a dump writes, so a file that was overwritten without
        // being truncated would show up in the line count.
        for (int i = 0; i < 100; ++i) {
            old << "stale line " << i << "\n";
        }
    }
    capturedOutput([&] { device->capture(); });
    const auto lines = fileLines("dataBuffer.txt");
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines[0], dumpLine(0, sim::Adc::streamByte(0)));
}

TEST_F(CaptureTest, AnUnwritableDumpIsReportedAndTheRunGoesOn) {
    // A directory of the same name makes opening the file for writing fail.
    std::filesystem::create_directory("dataBuffer.txt");
    const std::uint64_t start = sim::virtualClock().now();
    const std::string out = capturedOutput([&] { device->capture(); });
    // `rfind` from position 0 tests for a prefix, which leaves the rest of the message free; the
    // newline count then shows that it is the only line printed.
    EXPECT_EQ(out.rfind("Could not open dataBuffer.txt for writing", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(device->dataBuffer.count(), 50u);
    EXPECT_EQ(sim::virtualClock().now() - start, 2000u);
}

TEST_F(CaptureTest, AReadNeverAsksForMoreThanTheStagingBufferHolds) {
    capturedOutput([&] { device->readAndDump(UsbDevice::rxBufferSize + 1000); });
    EXPECT_EQ(sim::bench().log().back().call, sim::Call::Read);
    // The request is cut to the buffer's size rather than refused: the read still happens, for
    // `rxBufferSize` bytes.
    EXPECT_EQ(sim::bench().log().back().arg1, UsbDevice::rxBufferSize);
}

} // namespace
