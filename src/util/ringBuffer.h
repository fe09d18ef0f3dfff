// A first-in-first-out ring of fixed capacity with its storage on the heap. A full ring keeps
// the newest items: each item pushed onto it replaces the oldest one.
//
// Positions count from the oldest item (position 0). The item at position i lives in slot
// (head + i) mod capacity; the capacities the tool uses (265000, 326400, 5005) are not powers
// of two, so a mask cannot reduce a position. push, drop and item (for positions up to the
// capacity) reduce it with one compare; pushMany (once a call) and item beyond the capacity
// take a remainder, in 64 bits so that the sum cannot wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

template <typename T> class RingBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "ring items are copied as raw memory");

public:
    RingBuffer() = default;
    ~RingBuffer() { delete[] storage; }
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Whether `count` items of `itemSize` bytes fit in one request of at most `sizeMax` bytes.
    // On a 32-bit platform 2^30 32-bit items do not: the byte count would wrap around to a
    // smaller block than the ring believes it has.
    static constexpr bool storageFits(std::uint32_t count, std::size_t itemSize,
                                      std::size_t sizeMax = SIZE_MAX) {
        return itemSize == 0 || count <= sizeMax / itemSize;
    }

    // New, empty storage of `newCapacity` items, all 0. The former items are discarded, also
    // when the capacity does not change. Throws std::bad_alloc when the heap cannot supply it
    // or its byte size does not fit the platform's size type; the ring is then empty with
    // capacity 0.
    void resize(std::uint32_t newCapacity) {
        delete[] storage;
        storage = nullptr;
        capacity = 0;
        head = 0;
        itemCount = 0;
        if (newCapacity == 0) {
            return;
        }
        if (!storageFits(newCapacity, sizeof(T))) {
            throw std::bad_alloc();
        }
        storage = new T[newCapacity]();
        capacity = newCapacity;
    }

    // Stores x as the newest item, losing the oldest one when the ring is full, and returns
    // the position of x (always itemCount - 1). A ring of capacity 0 stores nothing.
    std::uint32_t push(T x) {
        if (capacity == 0) {
            return 0;
        }
        if (itemCount < capacity) {
            storage[slotAfterHead(itemCount)] = x;
            ++itemCount;
        } else {
            storage[head] = x;
            head = head + 1 == capacity ? 0 : head + 1;
        }
        return itemCount - 1;
    }

    // Pushes n items in array order: when n exceeds the free room the oldest items are lost,
    // and when n >= capacity only the last `capacity` items of the array remain.
    void pushMany(const T* items, std::uint32_t n) {
        if (capacity == 0 || n == 0) {
            return;
        }
        // Only the last `capacity` items can survive; the ones before them would be pushed and
        // then lost again.
        const std::uint32_t kept = n < capacity ? n : capacity;
        items += n - kept;
        const std::uint32_t room = capacity - itemCount;
        if (n <= room) {
            itemCount += n;
        } else {
            // Every push beyond the free room moves head one slot on, as a single push does.
            head = static_cast<std::uint32_t>((head + (std::uint64_t{n} - room)) % capacity);
            itemCount = capacity;
        }
        // The kept items end at position itemCount - 1.
        copyIn(static_cast<std::uint32_t>((head + std::uint64_t{itemCount} - kept) % capacity),
               items, kept);
    }

    // Discards the n oldest items; false, with nothing changed, when fewer are stored.
    bool drop(std::uint32_t n) {
        if (n > itemCount) {
            return false;
        }
        if (capacity != 0) {
            head = slotAfterHead(n);
        }
        itemCount -= n;
        return true;
    }

    // Copies the n oldest items, oldest first, into destination; false, with destination
    // untouched, when fewer are stored. The ring does not change.
    bool peek(T* destination, std::uint32_t n) const {
        if (n > itemCount) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        const std::uint32_t first = capacity - head < n ? capacity - head : n;
        std::memcpy(destination, storage + head, first * sizeof(T));
        std::memcpy(destination + first, storage, (n - first) * sizeof(T));
        return true;
    }

    // The oldest items that lie in one piece of storage, oldest first: all of them, or those
    // up to the end of the storage when they wrap around. Valid until the ring next changes.
    std::span<const T> contiguousOldest() const {
        const std::uint32_t toEnd = capacity - head;
        return {storage + head, itemCount < toEnd ? itemCount : toEnd};
    }

    std::uint32_t count() const { return itemCount; }
    std::uint32_t getCapacity() const { return capacity; }

    // The slot of position i, for reading and writing. i is not checked against count(): a
    // position past the newest item gives whatever its slot holds (0 if nothing was ever
    // stored there since the last resize), and positions wrap around at the capacity. A ring
    // of capacity 0 has no slot; it hands out a scratch item that is 0 on every call.
    T& item(std::uint32_t i) {
        if (capacity == 0) {
            static thread_local T scratch;
            scratch = T{};
            return scratch;
        }
        if (i <= capacity) {
            return storage[slotAfterHead(i)];
        }
        return storage[(std::uint64_t{head} + i) % capacity];
    }

private:
    // The slot i places after head, (head + i) mod capacity, for 0 <= i <= capacity: one
    // compare instead of a division, and no sum that could overflow.
    std::uint32_t slotAfterHead(std::uint32_t i) const {
        const std::uint32_t toEnd = capacity - head;
        return i < toEnd ? head + i : i - toEnd;
    }

    void copyIn(std::uint32_t slot, const T* items, std::uint32_t n) {
        const std::uint32_t first = capacity - slot < n ? capacity - slot : n;
        std::memcpy(storage + slot, items, first * sizeof(T));
        std::memcpy(storage, items + first, (n - first) * sizeof(T));
    }

    T* storage = nullptr;        // capacity items, owned; null until the first resize
    std::uint32_t capacity = 0;  // item slots in storage
    std::uint32_t head = 0;      // slot of the oldest item
    std::uint32_t itemCount = 0; // items stored
};
