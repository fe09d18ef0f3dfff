// The module's stream on the host: a reader thread that keeps the module drained with large
// reads and hands the bytes to one consumer through a lock-free ring, with what it knows of
// the bytes that went missing (a block the full ring refused, a failed read, the time check)
// on a second ring beside it.
//
// The module holds only milliseconds of stream, so the reader never waits for the consumer
// beyond a short grace: a consumer that falls behind loses whole blocks, counted exactly.
#pragma once

#include "pipeline/losses.h"
#include "pipeline/spscRing.h"
#include "pipeline/timeCheck.h"
#include "usb/d2xx.h"
#include "util/realtime.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace pipeline {

struct SourceSettings {
    double byteRateHz = 0; // the ADC's nominal byte rate (frames per second times 64)
    // Reads of 64 KiB, the largest USB request the driver takes: 42 ms of stream at 24414 Hz.
    std::uint32_t readBlockBytes = 65536;
    // 2.7 s of stream at 24414 Hz between the reader and the consumer: room for the consumer's
    // pauses (a disk that stalls), and all of it is resident once the ring has gone round once.
    std::size_t ringBytes = std::size_t{4} << 20;
    // The reader asks for real-time scheduling and for its buffers to be locked in memory
    // (util/realtime.h); what the system refuses is said once on `messages` under `programName`.
    bool realtime = true;
    std::FILE* messages = nullptr; // nullptr: a refusal is said nowhere
    std::string programName;
};

class ModuleSource {
public:
    ModuleSource(FT_HANDLE handle, const SourceSettings& settings);
    ModuleSource(const ModuleSource&) = delete;
    ModuleSource& operator=(const ModuleSource&) = delete;
    ~ModuleSource();

    // Starts the reader: the module's receive queue is purged and the stream counted from
    // there. It reads until `stop`, the consumer's end (consumerDone()), a failure, or a read
    // that times out with nothing; then it closes the byte ring. It returns once the reader has
    // its real-time service or has been refused it (and said so).
    void start(const std::atomic<bool>& stop);
    // The consumer takes nothing more: the reader ends after its current read.
    void consumerDone() { consumerDone_.store(true); }
    // Waits for the reader to end.
    void join();

    // The consumer's side of the two rings. Positions in notices count the bytes pushed onto
    // the byte ring.
    SpscRing<std::uint8_t>& bytes() { return bytes_; }
    SpscRing<ReaderNotice>& notices() { return notices_; }
    const SourceSettings& settings() const { return settings_; }
    // After start(): what the system granted the reader (nothing asked for without
    // settings.realtime).
    const realtime::Grant& realtimeGrant() const { return grant_; }

    // After join(): how the reader ended and what it saw.
    std::uint64_t bytesReceived() const { return received_.load(); }
    FT_STATUS failedStatus() const { return failedStatus_.load(); } // FT_OK: no failure
    bool timedOutWithNoData() const { return noData_.load(); }
    std::uint64_t overflowBytes() const { return overflowBytes_.load(); } // refused blocks
    // While the reader runs: the time check is weighing a rise of the byte count's deficit
    // that it has not yet confirmed or dismissed (a gap of whole frames may lie in the bytes
    // already handed on).
    // Stored after the notices of what the check found: read before taking the notices, false
    // means every step it settled is on the notice ring.
    bool checking() const { return checking_.load(std::memory_order_acquire); }

private:
    void read(const std::atomic<bool>& stop);
    void pushNotice(const ReaderNotice& notice);
    void pushDeficit(const TimeCheck::Deficit& deficit);

    FT_HANDLE handle_;
    SourceSettings settings_;
    SpscRing<std::uint8_t> bytes_;
    SpscRing<ReaderNotice> notices_;
    std::atomic<bool> consumerDone_{false};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<FT_STATUS> failedStatus_{FT_OK};
    std::atomic<bool> noData_{false};
    std::atomic<std::uint64_t> overflowBytes_{0};
    std::atomic<bool> checking_{false};
    realtime::Grant grant_; // written by the reader before asked_
    std::atomic<bool> asked_{false};
    std::thread thread_;
};

} // namespace pipeline
