// The ring on arbitrary operation sequences, against its reference model.
//
// Input: byte 0 picks the item type (bit 0: 32-bit items, else bytes), bytes 1-2 the first
// capacity; then operations, each an opcode byte followed by its operands (see nextStep).
// Any difference from the model aborts with a description.
#include "support/ringModel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using testsupport::RingOp;
using testsupport::RingStep;

// Capacities stay small enough that positions wrap often and every comparison is cheap.
constexpr std::uint32_t capacityMask = 0x3FF;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    // The next `bytes` bytes as a little-endian number; missing bytes read as 0.
    std::uint32_t take(unsigned bytes) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < bytes && size_ > 0; ++i, ++data_, --size_) {
            value |= std::uint32_t{*data_} << (8 * i);
        }
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

template <typename T> T takeItem(Input& in) {
    return static_cast<T>(in.take(sizeof(T)));
}

template <typename T> RingStep<T> nextStep(Input& in) {
    RingStep<T> step{static_cast<RingOp>(in.take(1) % testsupport::ringOpCount), 0, {}};
    switch (step.op) {
    case RingOp::Resize:
        step.n = in.take(2) & capacityMask;
        break;
    case RingOp::Push:
        step.values.push_back(takeItem<T>(in));
        break;
    case RingOp::PushMany:
        // Up to 2047 items: more than any capacity, so a single call can wrap the ring.
        step.values.resize(in.take(2) & 0x7FF);
        for (T& x : step.values) {
            x = takeItem<T>(in);
        }
        break;
    case RingOp::Drop:
    case RingOp::Peek:
        step.n = in.take(2) & 0x7FF;
        break;
    case RingOp::ReadItem:
        step.n = in.take(4); // any position, however far past the items
        break;
    case RingOp::WriteItem:
        step.n = in.take(4);
        step.values.push_back(takeItem<T>(in));
        break;
    }
    return step;
}

template <typename T> void runSequence(Input& in) {
    RingBuffer<T> ring;
    testsupport::RingModel<T> model;
    const std::uint32_t capacity = in.take(2) & capacityMask;
    ring.resize(capacity);
    model.resize(capacity);
    for (unsigned s = 0; !in.empty(); ++s) {
        const RingStep<T> step = nextStep<T>(in);
        const std::string diff = testsupport::applyAndCompare(ring, model, step);
        if (!diff.empty()) {
            std::fprintf(stderr,
                         "ring differs from the model at step %u (operation %d, n=%u): %s\n", s,
                         static_cast<int>(step.op), step.n, diff.c_str());
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    if (in.take(1) & 1u) {
        runSequence<std::int32_t>(in);
    } else {
        runSequence<std::uint8_t>(in);
    }
    return 0;
}
