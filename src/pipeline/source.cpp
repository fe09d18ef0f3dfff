#include "pipeline/source.h"

#include "util/clock.h"

#include <array>
#include <chrono>
#include <optional>
#include <vector>

namespace pipeline {

namespace {

constexpr std::size_t noticeRingSize = 256;
// A full byte ring: the reader waits this long (on the tool's clock) for the consumer before
// it drops the block; the driver's own queue holds the stream meanwhile.
constexpr std::uint64_t ringGraceMs = 10;
// Failed reads in a row before the module is given up as gone.
constexpr unsigned maxFailedReads = 3;

} // namespace

ModuleSource::ModuleSource(FT_HANDLE handle, const SourceSettings& settings)
    : handle_(handle), settings_(settings), bytes_(settings.ringBytes), notices_(noticeRingSize) {}

ModuleSource::~ModuleSource() {
    consumerDone();
    join();
}

void ModuleSource::start(const std::atomic<bool>& stop) {
    thread_ = std::thread([this, &stop] {
        // The module holds only milliseconds of stream: the reader must get the processor as
        // soon as its read returns, also on a busy machine, and must not wait for a page fault
        // while it copies into the ring, whose pages are otherwise taken as it first goes round.
        const std::array regions{
            realtime::Region{bytes_.storage().data(), bytes_.storage().size_bytes()}};
        if (settings_.realtime) {
            grant_ = realtime::request(regions);
        }
        asked_.store(true, std::memory_order_release);
        asked_.notify_one();
        read(stop);
        if (grant_.locked) {
            realtime::release(regions);
        }
    });
    asked_.wait(false, std::memory_order_acquire);
    // Said on the caller's thread, before the stream's own messages begin.
    if (settings_.realtime && settings_.messages != nullptr) {
        const std::string said = realtime::refusal(grant_, settings_.programName);
        if (!said.empty()) {
            std::fputs(said.c_str(), settings_.messages);
            std::fflush(settings_.messages);
        }
    }
}

void ModuleSource::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ModuleSource::pushNotice(const ReaderNotice& notice) {
    // The consumer drains notices all the time; a full notice ring means it has stopped.
    for (int tries = 0; tries < 1000 && !notices_.tryPush(&notice, 1); ++tries) {
        if (consumerDone_.load()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ModuleSource::pushDeficit(const TimeCheck::Deficit& deficit) {
    pushNotice(ReaderNotice{LossCause::TimeDeficit, 0, deficit.fromPosition, deficit.toPosition,
                            deficit.bytes});
}

void ModuleSource::read(const std::atomic<bool>& stop) {
    const std::uint32_t blockBytes = settings_.readBlockBytes;
    std::vector<std::uint8_t> block(blockBytes);
    // The stream starts afresh at this purge, and the time check counts from it. From here on
    // a read must always be waiting: the module holds only milliseconds of stream. The transfer
    // size comes after the purge: the driver's requests then start on the new stream, and none
    // is in flight with bytes from before it.
    FT_STATUS status = FT_Purge(handle_, FT_PURGE_RX);
    const std::uint64_t startMs = monotonicMs();
    if (status == FT_OK) {
        status = FT_SetUSBParameters(handle_, blockBytes, blockBytes);
    }
    if (status != FT_OK) {
        failedStatus_.store(status);
        bytes_.close();
        return;
    }
    TimeCheck timeCheck(settings_.byteRateHz, startMs);
    std::uint64_t received = 0;
    unsigned failedReads = 0;
    // Blocks refused one after the other are one gap: one notice when the next block fits.
    std::optional<ReaderNotice> overflow;
    const auto reportOverflow = [&] {
        if (overflow) {
            pushNotice(*overflow);
            overflow.reset();
        }
    };
    while (!stop.load() && !consumerDone_.load()) {
        std::uint32_t got = 0;
        const FT_STATUS readStatus = FT_Read(handle_, block.data(), blockBytes, &got);
        const std::uint64_t pushed = bytes_.pushedItems();
        if (readStatus != FT_OK) {
            // What the read lost (if anything) lies in what the next transfer brings.
            pushNotice(
                ReaderNotice{LossCause::ReadError, readStatus, pushed, pushed + blockBytes, 0});
            if (++failedReads >= maxFailedReads) {
                failedStatus_.store(readStatus);
                break;
            }
            continue;
        }
        failedReads = 0;
        if (got == 0) {
            noData_.store(true);
            break;
        }
        received += got;
        received_.store(received);
        if (bytes_.room() < got) {
            const std::uint64_t waitFrom = monotonicMs();
            while (bytes_.room() < got && !consumerDone_.load() &&
                   monotonicMs() - waitFrom < ringGraceMs) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (consumerDone_.load()) {
            break; // the consumer has ended: these bytes are after it
        }
        if (bytes_.room() < got) {
            if (!overflow) {
                overflow = ReaderNotice{LossCause::HostOverflow, 0, pushed, pushed, 0};
            }
            overflow->bytesMissing += got;
            overflowBytes_.fetch_add(got);
        } else {
            // The notice goes before the bytes after the gap, so that the consumer knows of
            // the gap before it takes them. Only this thread pushes: the room stays.
            reportOverflow();
            bytes_.tryPush(block.data(), got);
        }
        std::uint32_t queued = 0;
        if (FT_GetQueueStatus(handle_, &queued) != FT_OK) {
            queued = 0;
        }
        const std::uint64_t position = bytes_.pushedItems();
        if (const auto deficit = timeCheck.check(monotonicMs(), received, queued, position)) {
            pushDeficit(*deficit);
        }
        checking_.store(timeCheck.unsettled(), std::memory_order_release);
    }
    reportOverflow();
    if (failedStatus_.load() == FT_OK && !noData_.load()) {
        // A step the time check has just begun to see is settled before the end: the reader
        // goes on reading (the bytes are after the end and dropped) until it is confirmed or
        // dismissed.
        std::uint64_t position = bytes_.pushedItems();
        const std::uint64_t until = monotonicMs() + TimeCheck::reportWithinMs;
        while (timeCheck.unsettled() && monotonicMs() < until) {
            std::uint32_t got = 0;
            if (FT_Read(handle_, block.data(), blockBytes, &got) != FT_OK || got == 0) {
                break;
            }
            received += got;
            position += got;
            std::uint32_t queued = 0;
            if (FT_GetQueueStatus(handle_, &queued) != FT_OK) {
                queued = 0;
            }
            if (const auto deficit = timeCheck.check(monotonicMs(), received, queued, position)) {
                pushDeficit(*deficit);
            }
        }
    }
    for (const TimeCheck::Deficit& deficit : timeCheck.finish()) {
        pushDeficit(deficit);
    }
    checking_.store(false, std::memory_order_release);
    bytes_.close();
}

} // namespace pipeline
