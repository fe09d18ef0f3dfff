// A ring between exactly one producer thread and one consumer thread: the recorder's reader
// pushes the module's stream onto it, the writer takes it off. Neither side takes a lock: each
// owns one counter and reads the other's with acquire/release ordering, so a block of bytes is
// published by one store after its copy.
//
// A push that does not fit is refused whole and counted (blocks and items), so that the reader
// can carry on draining the module and the loss is known exactly. A consumer with nothing to
// read blocks in waitForData() until the producer has pushed (or closed the ring), so an idle
// consumer costs no processor time.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <type_traits>

template <typename T> class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>, "ring items are copied as raw memory");

public:
    // Room for at least `minCapacity` items, rounded up to a power of two so that a position
    // becomes a slot with a mask.
    explicit SpscRing(std::size_t minCapacity)
        : capacity_(std::bit_ceil(std::max<std::size_t>(minCapacity, 1))), mask_(capacity_ - 1),
          // Not zeroed: the pages are taken as the ring first goes round.
          storage_(new T[capacity_]) {}
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    std::size_t capacity() const { return capacity_; }
    // The whole storage, to lock it in memory.
    std::span<const T> storage() const { return {storage_.get(), capacity_}; }

    // ---- Producer side ----

    // Copies all n items in, or none when they do not fit (then counted as an overflow).
    bool tryPush(const T* items, std::size_t n) {
        const std::uint64_t write = written_.load(std::memory_order_relaxed);
        const std::uint64_t read = read_.load(std::memory_order_acquire);
        if (n > capacity_ - (write - read)) {
            overflowBlocks_.fetch_add(1, std::memory_order_relaxed);
            overflowItems_.fetch_add(n, std::memory_order_relaxed);
            return false;
        }
        const std::size_t slot = static_cast<std::size_t>(write) & mask_;
        const std::size_t first = std::min(n, capacity_ - slot);
        std::memcpy(storage_.get() + slot, items, first * sizeof(T));
        std::memcpy(storage_.get(), items + first, (n - first) * sizeof(T));
        written_.store(write + n, std::memory_order_release);
        wake();
        return true;
    }

    // Free room as the producer sees it (the consumer may only have made more since).
    std::size_t room() const {
        return capacity_ - static_cast<std::size_t>(written_.load(std::memory_order_relaxed) -
                                                    read_.load(std::memory_order_acquire));
    }

    // No more pushes: a consumer waiting for data wakes up and finds the ring closed once it
    // has taken what is left.
    void close() {
        closed_.store(true, std::memory_order_release);
        wake();
    }

    // ---- Consumer side ----

    // The oldest items that lie in one piece of storage (all of them, or those up to the end
    // of the storage); valid until release().
    std::span<const T> readable() const {
        const std::uint64_t read = read_.load(std::memory_order_relaxed);
        const std::uint64_t write = written_.load(std::memory_order_acquire);
        const std::size_t slot = static_cast<std::size_t>(read) & mask_;
        const std::size_t stored = static_cast<std::size_t>(write - read);
        return {storage_.get() + slot, std::min(stored, capacity_ - slot)};
    }

    // Hands the n oldest items' slots back to the producer.
    void release(std::size_t n) {
        read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release);
        wake();
    }

    // Blocks until there is something to read or the ring is closed (the consumer only: it
    // keeps the consumer's own count of waits). It yields the processor
    // a few hundred times before it sleeps: a thread woken from sleep starts only after the
    // scheduler's wake-up latency (0.2-0.5 ms on a virtual machine), longer than the producer
    // takes for a block when it runs at full speed.
    // When a wait outlasts the yields (data arrives at the device's pace, every few tens of
    // milliseconds) the next waits sleep at once for a while, so that yielding costs nothing
    // worth measuring at the real rate.
    void waitForData() const {
        if (skipSpins_ > 0) {
            --skipSpins_;
        } else {
            for (int spin = 0; spin < spinsBeforeSleep; ++spin) {
                if (!empty() || closed()) {
                    return;
                }
                std::this_thread::yield();
            }
            skipSpins_ = sleepsAfterFailedSpin;
        }
        for (;;) {
            const std::uint32_t seen = wakeups_.load(std::memory_order_acquire);
            if (!empty() || closed()) {
                return;
            }
            wakeups_.wait(seen, std::memory_order_acquire);
        }
    }

    bool empty() const {
        return read_.load(std::memory_order_relaxed) == written_.load(std::memory_order_acquire);
    }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // ---- Either side ----

    // Items pushed and taken since construction, and the pushes refused for want of room.
    std::uint64_t pushedItems() const { return written_.load(std::memory_order_acquire); }
    std::uint64_t releasedItems() const { return read_.load(std::memory_order_acquire); }
    std::uint64_t overflowBlocks() const { return overflowBlocks_.load(std::memory_order_relaxed); }
    std::uint64_t overflowItems() const { return overflowItems_.load(std::memory_order_relaxed); }

private:
    static constexpr int spinsBeforeSleep = 256;
    static constexpr int sleepsAfterFailedSpin = 16;

    void wake() {
        wakeups_.fetch_add(1, std::memory_order_release);
        wakeups_.notify_all();
    }

    const std::size_t capacity_;
    const std::size_t mask_;
    std::unique_ptr<T[]> storage_;
    // The two counters on cache lines of their own: each is written by one side only.
    alignas(64) std::atomic<std::uint64_t> written_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
    alignas(64) mutable std::atomic<std::uint32_t> wakeups_{0};
    std::atomic<bool> closed_{false};
    mutable int skipSpins_ = 0; // the consumer's own
    std::atomic<std::uint64_t> overflowBlocks_{0};
    std::atomic<std::uint64_t> overflowItems_{0};
};
