/*
 * Checks a ring that drops its oldest items when a push finds it full, using only its public
 * calls. Positions count from the oldest item, so item(0) is the next to be dropped and
 * item(count() - 1) is the newest, wherever they lie in the storage. Most tests set the capacity
 * with resize, move the start with pushes and drops, and then compare what item or peek shows with
 * hand-worked values. The bulk push is also held against a second ring filled one item at a time.
 */
#include "util/ringBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Reads oldest to newest through item, which removes nothing, so the ring can still be used
// afterwards.
template <typename T> std::vector<T> contents(RingBuffer<T>& ring) {
    std::vector<T> items;
    for (std::uint32_t i = 0; i < ring.count(); ++i) {
        items.push_back(ring.item(i));
    }
    return items;
}

TEST(RingBuffer, NewRingIsEmptyAndRefusesPeekAndDrop) {
    RingBuffer<std::uint8_t> ring;
    std::uint8_t out = 0x5A;
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_FALSE(ring.peek(&out, 1));
    EXPECT_EQ(out, 0x5A);
    EXPECT_FALSE(ring.drop(1));
    EXPECT_TRUE(ring.drop(0));
}

TEST(RingBuffer, ResizeEmptiesEvenAtTheSameCapacityAndClearsStorage) {
    RingBuffer<std::int32_t> ring;
    ring.resize(3);
    ring.push(7);
    ring.push(8);
    ring.push(9);
    ring.resize(3);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.getCapacity(), 3u);
    // The ring is empty, so these reads go past its newest item; 7, 8 or 9 would show here if the
    // old storage had been left as it was.
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ring.item(i), 0) << "slot " << i << " of new storage";
    }
}

TEST(RingBuffer, FullRingKeepsTheNewestItems) {
    RingBuffer<std::int32_t> ring;
    ring.resize(3);
    std::uint32_t lastPosition = 99;
    for (std::int32_t x : {10, 20, 30, 40}) {
        lastPosition = ring.push(x);
    }
    EXPECT_EQ(ring.count(), 3u);
    // 40 replaced 10 and every remaining item moved down one position, so the newest is at 2, not
    // 3.
    EXPECT_EQ(lastPosition, 2u);
    EXPECT_EQ(contents(ring), (std::vector<std::int32_t>{20, 30, 40}));
}

TEST(RingBuffer, PushReturnsThePositionOfTheNewItemHoweverOftenTheRingWrapped) {
    RingBuffer<std::int32_t> ring;
    ring.resize(5);
    for (std::int32_t x = 1; x <= 23; ++x) {
        const std::uint32_t position = ring.push(x);
        ASSERT_EQ(ring.item(position), x);
        // The values stay below 0x100, so the added bit proves that item gives a reference into
        // the ring: 23 is read back as 279.
        ring.item(position) |= 0x100; // written in place, as the decoder builds samples
        ASSERT_EQ(ring.item(ring.count() - 1), x | 0x100);
    }
}

struct PushManyCase {
    std::uint32_t capacity;
    std::vector<std::uint8_t> before; // pushed one by one first
    std::uint32_t dropped;            // then dropped
    std::vector<std::uint8_t> block;  // then pushed with pushMany
    std::vector<std::uint8_t> expected;
};

class RingBufferPushMany : public ::testing::TestWithParam<PushManyCase> {};

TEST_P(RingBufferPushMany, MatchesPushingOneByOne) {
    const PushManyCase& c = GetParam();
    RingBuffer<std::uint8_t> bulk;
    RingBuffer<std::uint8_t> single;
    bulk.resize(c.capacity);
    single.resize(c.capacity);
    for (auto x : c.before) {
        bulk.push(x);
        single.push(x);
    }
    // Dropping moves the oldest item away from the first slot, so the block can start in
    // mid-storage and run over its end.
    bulk.drop(c.dropped);
    single.drop(c.dropped);
    bulk.pushMany(c.block.data(), static_cast<std::uint32_t>(c.block.size()));
    for (auto x : c.block) {
        single.push(x);
    }
    EXPECT_EQ(contents(bulk), c.expected);
    // Same slots too: positions past the newest item and past the capacity agree.
    for (std::uint32_t i = 0; i < 2 * c.capacity; ++i) {
        EXPECT_EQ(bulk.item(i), single.item(i)) << "position " << i;
    }
}

// In the fourth case 1 to 7 leave 3 to 7, and the drop leaves 5, 6, 7. Two slots are free for 8
// and 9, then 10 replaces 5, giving 6 to 10. Other cases cover an empty block and blocks longer
// than the capacity, of which only the tail stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingBufferPushMany,
    ::testing::Values(PushManyCase{4, {}, 0, {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6}},
                      PushManyCase{4, {}, 0, {1, 2}, {1, 2}},
                      PushManyCase{4, {9, 8, 7}, 0, {1, 2}, {8, 7, 1, 2}},
                      PushManyCase{5, {1, 2, 3, 4, 5, 6, 7}, 2, {8, 9, 10}, {6, 7, 8, 9, 10}},
                      PushManyCase{5, {1, 2, 3, 4, 5, 6, 7}, 4, {8, 9}, {7, 8, 9}},
                      PushManyCase{3, {1, 2}, 1, {}, {2}},
                      PushManyCase{3, {1, 2, 3, 4}, 0, {5, 6, 7, 8, 9, 10, 11}, {9, 10, 11}},
                      PushManyCase{1, {1}, 0, {2, 3}, {3}}));

TEST(RingBuffer, DropAndPeek) {
    RingBuffer<std::uint8_t> ring;
    ring.resize(4);
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    ring.pushMany(abc, 3);

    std::uint8_t out[4] = {0, 0, 0, 0};
    EXPECT_FALSE(ring.drop(ring.count() + 1));
    EXPECT_EQ(ring.count(), 3u);
    // Four items would fit the capacity but only three are held: peek refuses the whole request
    // and copies nothing, not even the first item.
    EXPECT_FALSE(ring.peek(out, 4));
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(ring.peek(out, ring.count()));
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(ring.count(), 3u);

    EXPECT_TRUE(ring.drop(2));
    EXPECT_EQ(ring.item(0), 'c');
    EXPECT_EQ(ring.count(), 1u);
    EXPECT_TRUE(ring.drop(ring.count()));
    EXPECT_EQ(ring.count(), 0u);
}

TEST(RingBuffer, PeekAcrossTheWrapAround) {
    RingBuffer<std::uint8_t> ring;
    ring.resize(5);
    const std::uint8_t first[] = {1, 2, 3, 4};
    const std::uint8_t second[] = {5, 6, 7};
    ring.pushMany(first, 4);
    ring.drop(3);
    ring.pushMany(second, 3); // occupies slots 3, 4, 0, 1
    std::uint8_t out[4] = {};
    ASSERT_TRUE(ring.peek(out, 4));
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{4, 5, 6, 7}));
}

TEST(RingBuffer, PositionsWrapAtTheCapacity) {
    RingBuffer<std::int32_t> ring;
    ring.resize(7);
    for (std::int32_t x = 0; x < 10; ++x) {
        ring.push(x);
    }
    ring.drop(2);
    // Addresses are compared, since equal values could also lie in different slots.
    EXPECT_EQ(&ring.item(7), &ring.item(0));
    EXPECT_EQ(&ring.item(7 * 3 + 2), &ring.item(2));
    // Ten pushes into 7 slots leave 3 to 9, and the drop leaves 5 to 9 starting in slot 5.
    // Position 5 is then slot (5 + 5) % 7 = 3, where 3 was stored.
    EXPECT_EQ(ring.item(ring.count()), 3) << "the slot past the newest holds a dropped item";
}

TEST(RingBuffer, CapacityZeroNeverTouchesStorage) {
    RingBuffer<std::int32_t> ring;
    ring.resize(0);
    EXPECT_EQ(ring.push(5), 0u);
    const std::int32_t block[] = {1, 2, 3};
    ring.pushMany(block, 3);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_TRUE(ring.drop(0));
    EXPECT_FALSE(ring.drop(1));
    ring.item(3) = 42; // goes to a scratch item, not to storage
    // The 42 written before must not show up in a later read.
    EXPECT_EQ(ring.item(0), 0);
    std::int32_t out = -1;
    EXPECT_TRUE(ring.peek(&out, 0));
    EXPECT_EQ(out, -1);
}

TEST(RingBuffer, StorageSizeMustFitThePlatformSizeType) {
    // A 32-bit platform: 2^30 items of 4 bytes would wrap to 0 bytes.
    constexpr std::size_t size32 = 0xFFFFFFFFu;
    EXPECT_FALSE(RingBuffer<std::int32_t>::storageFits(1u << 30, 4, size32));
    // The product wraps to 0xFFFFFFFC in 32 bits, which looks like a size that fits, so checking
    // the wrapped product would not be enough.
    EXPECT_FALSE(RingBuffer<std::int32_t>::storageFits(0xFFFFFFFFu, 4, size32));
    // One item fewer gives 4294967292 bytes, just within the limit of 4294967295.
    EXPECT_TRUE(RingBuffer<std::int32_t>::storageFits((1u << 30) - 1, 4, size32));
    EXPECT_TRUE(RingBuffer<std::uint8_t>::storageFits(0xFFFFFFFFu, 1, size32));
    // About 16 GiB fits a 64-bit size type but not a 32-bit one, so the expected answer follows
    // the platform running the test.
    EXPECT_TRUE(RingBuffer<std::int32_t>::storageFits(0xFFFFFFFFu, 4, SIZE_MAX) ==
                (sizeof(std::size_t) > 4));
}

} // namespace
