#include "pipeline/spscRing.h"
#include "pipeline/sampleTap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(SpscRing, RefusesWholeBlocksThatDoNotFitAndCountsThem) {
    SpscRing<std::uint8_t> ring(10); // rounded up to 16
    ASSERT_EQ(ring.capacity(), 16u);
    const std::vector<std::uint8_t> block(12, 7);
    EXPECT_TRUE(ring.tryPush(block.data(), 12));
    EXPECT_FALSE(ring.tryPush(block.data(), 5)); // 4 free: refused whole, nothing stored
    EXPECT_EQ(ring.overflowBlocks(), 1u);
    EXPECT_EQ(ring.overflowItems(), 5u);
    EXPECT_EQ(ring.pushedItems(), 12u);
    EXPECT_TRUE(ring.tryPush(block.data(), 4));
    EXPECT_EQ(ring.room(), 0u);
}

TEST(SpscRing, BlocksWrapAroundTheEndOfTheStorageInOrder) {
    SpscRing<std::uint32_t> ring(8);
    std::uint32_t next = 0;
    std::uint32_t expected = 0;
    // Blocks of 5 into 8 slots: every other block straddles the end of the storage.
    for (int round = 0; round < 20; ++round) {
        std::uint32_t block[5];
        for (auto& v : block) {
            v = next++;
        }
        ASSERT_TRUE(ring.tryPush(block, 5));
        std::size_t taken = 0;
        while (taken < 5) {
            const auto readable = ring.readable();
            ASSERT_FALSE(readable.empty());
            for (const std::uint32_t v : readable) {
                EXPECT_EQ(v, expected++);
            }
            taken += readable.size();
            ring.release(readable.size());
        }
    }
    EXPECT_TRUE(ring.empty());
}

// One producer and one consumer thread: every item arrives once and in order, refused blocks
// are exactly the ones counted, and a closed ring wakes the waiting consumer.
TEST(SpscRing, TwoThreadsPassEveryAcceptedItemInOrder) {
    SpscRing<std::uint64_t> ring(1024);
    constexpr std::uint64_t total = 2'000'000;
    std::vector<std::uint64_t> refusedStarts;
    std::thread producer([&] {
        std::uint64_t block[97];
        for (std::uint64_t v = 0; v < total;) {
            const std::uint64_t n = std::min<std::uint64_t>(97, total - v);
            for (std::uint64_t i = 0; i < n; ++i) {
                block[i] = v + i;
            }
            if (!ring.tryPush(block, n)) {
                refusedStarts.push_back(v);
            }
            v += n;
        }
        ring.close();
    });
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    std::size_t skipped = 0;
    for (;;) {
        const auto readable = ring.readable();
        if (readable.empty()) {
            if (ring.closed() && ring.empty()) {
                break;
            }
            ring.waitForData();
            continue;
        }
        for (const std::uint64_t v : readable) {
            if (v != expected) {
                // A refused block leaves a gap of exactly its items, nothing else.
                expected = v;
                ++skipped;
            }
            ++expected;
        }
        received += readable.size();
        ring.release(readable.size());
    }
    producer.join();
    EXPECT_EQ(received + ring.overflowItems(), total);
    EXPECT_EQ(ring.overflowBlocks(), refusedStarts.size());
    EXPECT_LE(skipped, refusedStarts.size());
}

} // namespace

// A second sink (a live view) behind a slow consumer: whole blocks are dropped and counted,
// the pipeline's thread never waits, the consumer finds the drop as a jump between pieces, and
// the end of the stream closes the tap.
TEST(SampleTap, DropsWholeBlocksItsConsumerHasNoRoomForAndClosesAtTheEnd) {
    pipeline::SampleTap tap(2, 4); // room for 4 frames of 2 channels
    const std::vector<std::int32_t> three = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(tap.frames(0, three), pipeline::Sink::Flow::Continue);
    EXPECT_EQ(tap.frames(3, three), pipeline::Sink::Flow::Continue); // no room: dropped
    EXPECT_EQ(tap.samples().overflowItems(), 6u);
    auto got = tap.samples().readable();
    EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.end()), three);
    tap.samples().release(got.size());
    EXPECT_EQ(tap.frames(6, three), pipeline::Sink::Flow::Continue); // room again
    tap.loss(pipeline::LossEvent{3, 384, 0, 64, pipeline::LossCause::TimeDeficit, 0});
    tap.checking(true);
    EXPECT_TRUE(tap.checkingLosses());
    tap.drain();
    EXPECT_FALSE(tap.checkingLosses());
    const auto pieces = tap.pieces().readable();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].firstFrame, 0u);
    EXPECT_EQ(pieces[0].frames, 3u);
    EXPECT_EQ(pieces[1].firstFrame, 6u);
    EXPECT_EQ(pieces[1].frames, 3u);
    ASSERT_EQ(tap.losses().readable().size(), 1u);
    EXPECT_EQ(tap.losses().readable()[0].bytesMissing, 64u);
    EXPECT_TRUE(tap.samples().closed());
    EXPECT_TRUE(tap.losses().closed());
}
