// The ring against its reference model: seeded random operation sequences at every capacity
// from 0 to 300, checked item by item (and slot by slot, past the newest item) after each one.
#include "support/ringModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

using testsupport::RingModel;
using testsupport::RingOp;
using testsupport::RingStep;

constexpr std::uint32_t largestCapacity = 300;

template <typename T> class RingProperty : public ::testing::Test {};
using ItemTypes = ::testing::Types<std::uint8_t, std::int32_t>;
TYPED_TEST_SUITE(RingProperty, ItemTypes);

// Operations weighted toward the ones that move head and count, with counts and positions
// that reach past what the ring holds and past its capacity.
template <typename T>
RingStep<T> randomStep(std::mt19937& rng, std::uint32_t capacity, std::uint32_t count) {
    auto upTo = [&rng](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n)(rng);
    };
    auto value = [&rng] { return static_cast<T>(rng()); };
    RingStep<T> step{RingOp::Push, 0, {}};
    const std::uint32_t pick = upTo(99);
    if (pick < 2) {
        // A new capacity now and then (often the same one: resize must still empty the ring).
        step.op = RingOp::Resize;
        step.n = upTo(1) == 0 ? capacity : upTo(largestCapacity);
    } else if (pick < 35) {
        step.op = RingOp::Push;
        step.values = {value()};
    } else if (pick < 50) {
        step.op = RingOp::PushMany;
        step.values.resize(upTo(upTo(3) == 0 ? 2 * capacity + 3 : 8));
        for (T& x : step.values) {
            x = value();
        }
    } else if (pick < 70) {
        step.op = RingOp::Drop;
        step.n = upTo(count + 2);
    } else if (pick < 80) {
        step.op = RingOp::Peek;
        step.n = upTo(count + 2);
    } else if (pick < 90) {
        step.op = RingOp::ReadItem;
        step.n = upTo(upTo(4) == 0 ? 0xFFFFFFFFu : 3 * capacity + 3);
    } else {
        step.op = RingOp::WriteItem;
        step.n = upTo(2 * capacity + 2);
        step.values = {value()};
    }
    return step;
}

TYPED_TEST(RingProperty, EveryOperationMatchesTheModelAtEveryCapacity) {
    using T = TypeParam;
    for (std::uint32_t capacity = 0; capacity <= largestCapacity; ++capacity) {
        std::mt19937 rng(capacity * 7919u + sizeof(T));
        RingBuffer<T> ring;
        RingModel<T> model;
        ring.resize(capacity);
        model.resize(capacity);
        // Enough operations to wrap the ring several times over at each capacity.
        const std::uint32_t steps = 60 + 4 * capacity;
        for (std::uint32_t s = 0; s < steps; ++s) {
            const RingStep<T> step = randomStep<T>(rng, model.capacity(), model.count());
            const std::string diff = testsupport::applyAndCompare(ring, model, step);
            ASSERT_EQ(diff, "") << "capacity " << capacity << ", step " << s << ", operation "
                                << static_cast<int>(step.op) << " n=" << step.n
                                << " values=" << step.values.size();
        }
    }
}

// A ring whose item was written past its newest item shows that value once a push reaches the
// slot: the model's slot view is right about what item(i) means beyond the count.
TEST(RingModel, AgreesWithTheRingOnAHandWorkedWrapAround) {
    RingBuffer<std::int32_t> ring;
    RingModel<std::int32_t> model;
    ring.resize(4);
    model.resize(4);
    for (const std::int32_t x : {1, 2, 3, 4, 5}) { // 5 replaces 1: slots 5 2 3 4, oldest in slot 1
        ring.push(x);
        model.push(x);
    }
    ring.drop(2);
    model.drop(2); // items 4 5, in slots 3 and 0
    EXPECT_EQ(ring.item(2), 2) << "slot 1 still holds the dropped 2";
    EXPECT_EQ(model.slot(2), 2);
    EXPECT_EQ(model.slot(5), 5) << "positions wrap at the capacity";
    EXPECT_EQ(testsupport::compareRing(ring, model), "");
}

} // namespace
