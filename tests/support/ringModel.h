// Reference model of RingBuffer, kept deliberately naive so that it can be trusted by reading
// it: the items are a std::deque with the keep-the-newest rule, and the slots behind item(i)
// are tracked separately from how many items were ever stored and removed.
//
// Slot arithmetic: after a resize every push (or pushMany, which is the same as pushing each
// item) stores its item in slot (items pushed so far) mod capacity, and position i names slot
// (items removed so far + i) mod capacity, items removed being those dropped plus those lost
// to a full ring. Both follow from the ring keeping its items in order in a circle of slots.
//
// Shared by the property tests and the fuzz target: applyAndCompare performs one operation on
// a ring and on the model and describes the first difference it sees (empty: none).
#pragma once

#include "util/ringBuffer.h"

#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

template <typename T> class RingModel {
public:
    void resize(std::uint32_t capacity) {
        capacity_ = capacity;
        items_.clear();
        slots_.assign(capacity, T{});
        pushed_ = 0;
        removed_ = 0;
    }

    std::uint32_t push(T x) {
        if (capacity_ == 0) {
            return 0;
        }
        slots_[pushed_ % capacity_] = x;
        ++pushed_;
        items_.push_back(x);
        if (items_.size() > capacity_) {
            items_.pop_front();
            ++removed_;
        }
        return static_cast<std::uint32_t>(items_.size() - 1);
    }

    bool drop(std::uint32_t n) {
        if (n > items_.size()) {
            return false;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            items_.pop_front();
        }
        removed_ += n;
        return true;
    }

    // What item(i) reads.
    T slot(std::uint32_t i) const {
        return capacity_ == 0 ? T{} : slots_[(removed_ + i) % capacity_];
    }
    // What writing x through item(i) leaves behind.
    void write(std::uint32_t i, T x) {
        if (capacity_ == 0) {
            return;
        }
        slots_[(removed_ + i) % capacity_] = x;
        // Positions wrap at the capacity: i names the same slot as position i mod capacity,
        // which may hold a stored item.
        if (i % capacity_ < items_.size()) {
            items_[i % capacity_] = x;
        }
    }

    const std::deque<T>& items() const { return items_; }
    std::uint32_t count() const { return static_cast<std::uint32_t>(items_.size()); }
    std::uint32_t capacity() const { return capacity_; }

private:
    std::uint32_t capacity_ = 0;
    std::deque<T> items_;
    std::vector<T> slots_;
    std::uint64_t pushed_ = 0;
    std::uint64_t removed_ = 0;
};

enum class RingOp : std::uint8_t { Resize, Push, PushMany, Drop, Peek, ReadItem, WriteItem };
inline constexpr unsigned ringOpCount = 7;

// One operation: `n` is the capacity, count or position it works on; `values` the items that
// push and pushMany store (push uses the first one) or the value that WriteItem writes.
template <typename T> struct RingStep {
    RingOp op;
    std::uint32_t n;
    std::vector<T> values;
};

// Compares everything the ring shows: capacity, count, the items through peek and through
// item(i), and every slot item(i) reaches within one capacity past the newest item.
template <typename T> std::string compareRing(RingBuffer<T>& ring, const RingModel<T>& model) {
    std::ostringstream why;
    if (ring.getCapacity() != model.capacity() || ring.count() != model.count()) {
        why << "capacity/count " << ring.getCapacity() << "/" << ring.count() << ", model "
            << model.capacity() << "/" << model.count();
        return why.str();
    }
    std::vector<T> peeked(model.count());
    if (!ring.peek(peeked.data(), model.count())) {
        return "peek of every stored item failed";
    }
    for (std::uint32_t i = 0; i < model.count(); ++i) {
        if (peeked[i] != model.items()[i]) {
            why << "peek: position " << i << " holds " << +peeked[i] << ", model "
                << +model.items()[i];
            return why.str();
        }
    }
    const std::uint32_t reach = model.count() + model.capacity() + 1;
    for (std::uint32_t i = 0; i < reach; ++i) {
        if (ring.item(i) != model.slot(i)) {
            why << "item(" << i << ") is " << +ring.item(i) << ", model " << +model.slot(i);
            return why.str();
        }
    }
    return {};
}

template <typename T>
std::string applyAndCompare(RingBuffer<T>& ring, RingModel<T>& model, const RingStep<T>& step) {
    std::ostringstream why;
    const T first = step.values.empty() ? T{} : step.values.front();
    switch (step.op) {
    case RingOp::Resize:
        ring.resize(step.n);
        model.resize(step.n);
        break;
    case RingOp::Push: {
        const std::uint32_t got = ring.push(first);
        const std::uint32_t want = model.push(first);
        if (got != want) {
            why << "push returned " << got << ", model " << want;
            return why.str();
        }
        break;
    }
    case RingOp::PushMany:
        ring.pushMany(step.values.data(), static_cast<std::uint32_t>(step.values.size()));
        for (const T& x : step.values) {
            model.push(x);
        }
        break;
    case RingOp::Drop:
        if (ring.drop(step.n) != model.drop(step.n)) {
            why << "drop(" << step.n << ") answered differently with " << model.count() << " items";
            return why.str();
        }
        break;
    case RingOp::Peek: {
        // A canary past the items asked for shows a peek that writes too far, and a refused
        // peek must leave the destination alone.
        const T canary = static_cast<T>(0x5A);
        std::vector<T> out(step.n + 1u, canary);
        const bool ok = ring.peek(out.data(), step.n);
        if (ok != (step.n <= model.count())) {
            why << "peek(" << step.n << ") answered " << ok << " with " << model.count()
                << " items";
            return why.str();
        }
        for (std::uint32_t i = 0; i <= step.n; ++i) {
            const T want = ok && i < step.n ? model.items()[i] : canary;
            if (out[i] != want) {
                why << "peek(" << step.n << ") left " << +out[i] << " at " << i << ", expected "
                    << +want;
                return why.str();
            }
        }
        break;
    }
    case RingOp::ReadItem:
        if (ring.item(step.n) != model.slot(step.n)) {
            why << "item(" << step.n << ") is " << +ring.item(step.n) << ", model "
                << +model.slot(step.n);
            return why.str();
        }
        break;
    case RingOp::WriteItem:
        ring.item(step.n) = first;
        model.write(step.n, first);
        break;
    }
    return compareRing(ring, model);
}

} // namespace testsupport
