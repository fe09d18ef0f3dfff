#include "platform/libftdi/stream.h"

#include "platform/libftdi/diagnostics.h"
#include "util/clock.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace libftdiLayer {

namespace {

// Status bytes at the start of every packet the chip sends.
constexpr std::uint32_t statusBytes = 2;

} // namespace

Stream::Stream(ftdi_context* ftdi) : ftdi_(ftdi), queue_(queueCapacity) {}

std::shared_ptr<Stream> Stream::start(ftdi_context* ftdi, std::uint32_t requestedSize, int& error) {
    std::shared_ptr<Stream> stream(new Stream(ftdi));
    // The chip always sends whole packets: a transfer whose buffer ends inside one overflows
    // when a full packet comes. The driver's size (any multiple of 64) is rounded up to whole
    // packets (512 bytes at high speed).
    const auto packet =
        static_cast<std::uint32_t>(ftdi->max_packet_size > 0 ? ftdi->max_packet_size : 512);
    const std::uint32_t transferSize = (requestedSize + packet - 1) / packet * packet;
    // What libftdi has read from the chip and not yet handed out is older than anything the
    // transfers will bring.
    if (ftdi->readbuffer_remaining > 0) {
        stream->append(ftdi->readbuffer + ftdi->readbuffer_offset, ftdi->readbuffer_remaining);
        ftdi->readbuffer_offset += ftdi->readbuffer_remaining;
        ftdi->readbuffer_remaining = 0;
    }
    stream->events_ = std::thread([s = stream.get()] { s->handleEvents(); });
    error = 0;
    for (int i = 0; i < transfersInFlight && error == 0; ++i) {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (transfer == nullptr) {
            error = LIBUSB_ERROR_NO_MEM;
            break;
        }
        stream->buffers_.emplace_back(transferSize);
        libusb_fill_bulk_transfer(transfer, ftdi->usb_dev, static_cast<unsigned char>(ftdi->out_ep),
                                  stream->buffers_.back().data(), static_cast<int>(transferSize),
                                  &Stream::onTransfer, stream.get(), 0);
        stream->transfers_.push_back(transfer);
        const std::lock_guard lock(stream->mutex_);
        error = libusb_submit_transfer(transfer);
        if (error == 0) {
            ++stream->inFlight_;
        }
    }
    if (error != 0) {
        stream->stop();
        return nullptr;
    }
    return stream;
}

Stream::~Stream() {
    stop();
}

void Stream::stop() {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        return;
    }
    stopping_ = true;
    // A transfer that completes meanwhile is not resubmitted; the others end cancelled. The
    // event thread delivers every callback before the transfers are freed.
    for (libusb_transfer* transfer : transfers_) {
        libusb_cancel_transfer(transfer);
    }
    changed_.wait(lock, [this] { return inFlight_ == 0; });
    waiting_.clear();
    eventsRunning_ = false;
    stopped_ = true;
    lock.unlock();
    changed_.notify_all();
    libusb_interrupt_event_handler(ftdi_->usb_ctx);
    if (events_.joinable()) {
        events_.join();
    }
    for (libusb_transfer* transfer : transfers_) {
        libusb_free_transfer(transfer);
    }
    transfers_.clear();
    if (dropped_ > 0) {
        debugNote("receive queue: " + std::to_string(dropped_) +
                  " bytes dropped in all while it was full");
    }
}

void Stream::handleEvents() {
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (!eventsRunning_) {
                return;
            }
        }
        timeval interval{0, 100000};
        libusb_handle_events_timeout_completed(ftdi_->usb_ctx, &interval, nullptr);
    }
}

void Stream::onTransfer(libusb_transfer* transfer) {
    static_cast<Stream*>(transfer->user_data)->completed(transfer);
}

void Stream::completed(libusb_transfer* transfer) {
    std::unique_lock lock(mutex_);
    const auto status = transfer->status;
    // libusb may split a transfer into several requests: the packet lost lies somewhere in
    // what this transfer brings, so the gap is marked where its bytes begin.
    const std::uint64_t transferStart = written_;
    if (status == LIBUSB_TRANSFER_COMPLETED || status == LIBUSB_TRANSFER_ERROR ||
        status == LIBUSB_TRANSFER_TIMED_OUT || status == LIBUSB_TRANSFER_OVERFLOW) {
        // Every packet, the last one of a transfer too, starts with the status bytes. What a
        // transfer that failed brought before the failure is kept.
        const auto packet = static_cast<std::uint32_t>(ftdi_->max_packet_size);
        const auto length = static_cast<std::uint32_t>(transfer->actual_length);
        for (std::uint32_t at = 0; at < length; at += packet) {
            const std::uint32_t end = std::min(at + packet, length);
            if (end > at + statusBytes) {
                append(transfer->buffer + at + statusBytes, end - at - statusBytes);
            }
        }
    }
    if (status == LIBUSB_TRANSFER_COMPLETED) {
        failedInARow_ = 0;
    } else if (status != LIBUSB_TRANSFER_CANCELLED && !stopping_ && error_ == 0) {
        if (status != LIBUSB_TRANSFER_NO_DEVICE && status != LIBUSB_TRANSFER_STALL &&
            ++failedInARow_ <= maxFailedInARow) {
            // A bus error, a time-out or a packet the buffer could not hold: the bytes it
            // carried are lost. The transfer goes out again, and the read that reaches the
            // start of this transfer's bytes reports the gap (it lies within them).
            gaps_.push_back(transferStart);
            debugNote(std::string("a streaming transfer failed (") +
                      libusb_error_name(status == LIBUSB_TRANSFER_OVERFLOW ? LIBUSB_ERROR_OVERFLOW
                                        : status == LIBUSB_TRANSFER_TIMED_OUT ? LIBUSB_ERROR_TIMEOUT
                                                                              : LIBUSB_ERROR_IO) +
                      "): resubmitted; the read that reaches the gap fails with " +
                      ftStatusName(FT_IO_ERROR));
        } else {
            // The module has gone (NO_DEVICE), the endpoint stalled, or nothing but errors.
            error_ = status == LIBUSB_TRANSFER_NO_DEVICE ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO;
            debugNote(std::string("streaming ended: ") + libusb_error_name(error_) +
                      "; a read the receive queue cannot satisfy fails with " +
                      ftStatusName(FT_IO_ERROR));
        }
    }
    int resubmitted = 1;
    // This transfer is still counted in flight: the queue must hold what the others may bring
    // and its own next bytes.
    --inFlight_;
    if (!stopping_ && error_ == 0) {
        if (!roomForOneMore(transfer)) {
            waiting_.push_back(transfer);
        } else {
            resubmitted = libusb_submit_transfer(transfer);
            if (resubmitted != 0) {
                error_ = resubmitted;
                debugNote(std::string("resubmitting a streaming transfer: ") +
                          libusb_error_name(resubmitted));
            }
        }
    }
    if (resubmitted == 0) {
        ++inFlight_;
    }
    lock.unlock();
    changed_.notify_all();
}

void Stream::append(const std::uint8_t* data, std::uint32_t count) {
    const std::uint32_t room = queueCapacity - count_;
    const std::uint32_t kept = std::min(count, room);
    const std::uint32_t tail = (head_ + count_) % queueCapacity;
    const std::uint32_t first = std::min(kept, queueCapacity - tail);
    std::memcpy(queue_.data() + tail, data, first);
    std::memcpy(queue_.data(), data + first, kept - first);
    count_ += kept;
    written_ += kept;
    if (kept < count) {
        dropped_ += count - kept;
        if (!overflowing_) {
            debugNote("receive queue full (" + std::to_string(queueCapacity) +
                      " bytes): the newest bytes are dropped until a read makes room");
        }
    }
    overflowing_ = kept < count;
}

std::uint32_t Stream::take(std::uint8_t* out, std::uint32_t count) {
    const std::uint32_t n = std::min(count, count_);
    const std::uint32_t first = std::min(n, queueCapacity - head_);
    std::memcpy(out, queue_.data() + head_, first);
    std::memcpy(out + first, queue_.data(), n - first);
    head_ = (head_ + n) % queueCapacity;
    count_ -= n;
    taken_ += n;
    sendWaiting();
    return n;
}

bool Stream::roomForOneMore(const libusb_transfer* transfer) const {
    const auto size = static_cast<std::uint64_t>(transfer->length);
    return queueCapacity - count_ >= (static_cast<std::uint64_t>(inFlight_) + 1) * size;
}

void Stream::sendWaiting() {
    while (!waiting_.empty() && !stopping_ && error_ == 0 && roomForOneMore(waiting_.front())) {
        libusb_transfer* transfer = waiting_.front();
        waiting_.pop_front();
        const int submitted = libusb_submit_transfer(transfer);
        if (submitted != 0) {
            error_ = submitted;
            debugNote(std::string("resubmitting a streaming transfer: ") +
                      libusb_error_name(submitted));
            changed_.notify_all();
            return;
        }
        ++inFlight_;
    }
}

FT_STATUS Stream::read(std::uint8_t* out, std::uint32_t wanted, std::uint32_t timeoutMs,
                       std::uint32_t& got) {
    got = 0;
    const std::uint64_t deadline = monotonicMs() + timeoutMs;
    std::unique_lock lock(mutex_);
    // Bytes go to the caller as they come, so a read larger than the queue still completes.
    // A read stops at a gap: with the bytes before it when it has any, and the read that
    // starts at the gap fails, once. Bytes taken from the queue are never thrown away.
    for (;;) {
        std::uint32_t most = wanted - got;
        if (!gaps_.empty()) {
            most =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(most, gaps_.front() - taken_));
        }
        got += take(out + got, most);
        if (got == wanted) {
            return FT_OK;
        }
        if (!gaps_.empty() && taken_ == gaps_.front()) {
            if (got > 0) {
                return FT_OK;
            }
            gaps_.pop_front();
            return FT_IO_ERROR;
        }
        if (stopping_ || stopped_) {
            got = 0;
            return FT_INVALID_HANDLE;
        }
        if (error_ != 0) {
            // What the queue held is the caller's; the next read fails.
            return got > 0 ? FT_OK : FT_IO_ERROR;
        }
        if (timeoutMs == 0) {
            changed_.wait(lock);
            continue;
        }
        const std::uint64_t now = monotonicMs();
        if (now >= deadline) {
            return FT_OK;
        }
        // Woken by every transfer that completes; the deadline is checked on the tool's
        // clock each time.
        changed_.wait_for(lock, std::chrono::milliseconds(deadline - now));
    }
}

std::uint32_t Stream::queued() {
    const std::lock_guard lock(mutex_);
    return count_;
}

void Stream::purge() {
    const std::lock_guard lock(mutex_);
    head_ = 0;
    count_ = 0;
    taken_ = written_;
    gaps_.clear();
    sendWaiting();
}

std::uint64_t Stream::dropped() {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

} // namespace libftdiLayer
