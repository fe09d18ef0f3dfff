// The ADC's output stream as it reaches the host: when each byte arrives, the module's finite
// receive buffer, and the bytes it loses.
//
// Stream byte k (counted from the latest restart, a frame start) is Adc::writeStream's byte k.
// The stream restarts when the module is opened, when the receive queue is purged and when a
// register write completes (the ADC then restarts its output at a frame start). From a
// restart the ADC produces its byte rate; timing is whole milliseconds, a byte counting as
// arrived at the first millisecond at or after its due time.
//
// The module holds what arrives in a receive buffer of `capacity` bytes: the FT232H's 1 KiB
// on chip plus the driver's queue. While it is full, newly arriving bytes are lost, as on the
// real chip: the ADC does not wait, and the bytes already held are kept, so what the host
// reads next jumps ahead in the stream. A read that waits for bytes takes them as they arrive,
// so nothing is lost while a read is outstanding.
//
// Nothing here depends on how long the host took beyond the clock readings at its calls: the
// buffer is brought up to date at each call, which is exact because only calls drain it.
#pragma once

#include "platform/sim/adc.h"
#include "usb/d2xx.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace sim {

enum class LossCause : std::uint8_t {
    Overflow, // the receive buffer was full when the bytes arrived
    Scenario, // lost on purpose (lose=OFFSET:COUNT)
};

// A run of stream bytes the host never receives.
struct Loss {
    std::uint32_t restart; // which stream: restarts since the bench was reset (the open is 1)
    std::uint64_t offset;  // first byte lost, counted from that restart
    std::uint64_t count;
    LossCause cause;
    bool operator==(const Loss&) const = default;
};

class ReceiveStream {
public:
    static constexpr std::uint32_t chipBufferBytes = 1024;
    static constexpr std::uint32_t driverQueueBytes = 65536;
    static constexpr std::uint32_t capacity = chipBufferBytes + driverQueueBytes;

    // Nothing produced, received or lost; no scenario losses, read limit or stall.
    void clear();
    // The ADC (re)starts its output at a frame start at `byteRateHz`; what the buffer held is
    // gone.
    void restart(std::uint64_t nowMs, std::uint32_t byteRateHz);
    // The ADC's outputs are cut off: what arrived stays to be read, nothing more comes.
    void detach(std::uint64_t nowMs);
    // Wired again: the stream restarts at a frame start.
    void attach(std::uint64_t nowMs, std::uint32_t byteRateHz);
    bool attached() const { return attached_; }

    // Every stream loses `count` bytes at stream byte `offset` (counted from its restart).
    void loseAt(std::uint64_t offset, std::uint64_t count);
    // The ADC's crystal runs `ppm` parts per million fast (negative: slow) against the host's
    // clock: the stream comes at that much more (or less) than its nominal byte rate.
    void setCrystalPpm(std::int32_t ppm) { ppm_ = ppm; }
    // Reads deliver at most `bytes` bytes in all, then time out.
    void limit(std::uint64_t bytes) { limit_ = bytes; }
    // Read number `read` of each stream (1: the first after its restart) is held `ms` ms
    // before it is answered, as when the host falls behind.
    void stallRead(std::uint32_t ms, std::uint32_t read);

    // Bytes the host could read now.
    std::uint64_t queued(std::uint64_t nowMs);
    // FT_Read with the read time-out `timeoutMs` (0: none). Waits with waitMs() and reads
    // the clock with monotonicMs().
    FT_STATUS read(const Adc& adc, std::uint8_t* buffer, std::uint32_t wanted,
                   std::uint32_t timeoutMs, std::uint32_t* returned);

    // What was lost, in order; runs lost back to back for the same cause are one entry.
    const std::vector<Loss>& losses() const { return losses_; }
    std::uint64_t bytesLost() const;

private:
    struct Run {
        std::uint64_t first;
        std::uint64_t end;
    };
    std::uint64_t producedBy(std::uint64_t timeMs) const;
    // When stream byte `end` (counted from the restart) is due, in ms from the restart.
    std::uint64_t dueMs(std::uint64_t end) const;
    long double effectiveRate() const; // bytes per second
    // Index one past the `count`-th byte from produced_ on that is not lost on purpose.
    std::uint64_t endOfDeliverable(std::uint64_t count) const;
    const Run* nextDropped(std::uint64_t pos) const;
    void fill(std::uint64_t upTo);
    std::uint64_t take(const Adc& adc, std::uint8_t* out, std::uint64_t count);
    std::uint64_t passStraight(const Adc& adc, std::uint8_t* out, std::uint64_t upTo,
                               std::uint64_t most);
    void lose(std::uint64_t first, std::uint64_t count, LossCause cause);

    std::uint32_t restarts_ = 0;
    std::uint64_t anchorMs_ = 0;
    std::uint32_t rate_ = 1;
    std::int32_t ppm_ = 0;
    bool attached_ = true;
    std::optional<std::uint64_t> stoppedAt_; // bytes produced when the ADC was cut off
    std::uint64_t produced_ = 0;             // bytes accounted for: held, delivered or lost
    std::deque<Run> held_;                   // what the receive buffer holds, oldest first
    std::uint64_t heldBytes_ = 0;
    std::vector<Run> dropped_;           // lose= runs, sorted
    std::optional<std::uint64_t> limit_; // bytes reads may still deliver
    std::uint32_t stallMs_ = 0;
    std::uint32_t stallRead_ = 0;
    std::uint32_t reads_ = 0; // reads since the restart
    std::vector<Loss> losses_;
};

} // namespace sim
