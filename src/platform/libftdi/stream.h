// Streaming from the module, as the vendor's driver does once a program has set the USB
// transfer size: several bulk IN transfers kept in flight on the module's IN endpoint, each
// resubmitted as soon as it completes, with their events handled on a thread of the layer.
// The chip starts every 512-byte packet with its two modem-status bytes; they are stripped
// and the data goes to the driver's receive queue, where reads take it from.
#pragma once

#include "usb/d2xx.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct ftdi_context;
struct libusb_transfer;

namespace libftdiLayer {

class Stream {
public:
    // The driver's receive queue: about 2.7 s of the ADC's stream at 24414 Hz. As the driver
    // does, the layer stops asking the chip for more when the queue could not take what the
    // transfers in flight may bring: a transfer that completes then waits, and goes out again
    // once a read has made room (the chip's own buffer fills meanwhile, and it loses what it
    // cannot hold). Bytes that still do not fit (libftdi's read-ahead at the start) are dropped
    // and counted.
    static constexpr std::uint32_t queueCapacity = 4u << 20;
    static constexpr int transfersInFlight = 8;
    // Transfers that fail one after the other before the stream is given up.
    static constexpr int maxFailedInARow = 64;

    // Starts the transfers of `transferSize` bytes each, rounded up to whole packets. The bytes
    // libftdi has read ahead (its own read buffer) come first. On failure returns null with the
    // libusb error in `error`.
    static std::shared_ptr<Stream> start(ftdi_context* ftdi, std::uint32_t requestedSize,
                                         int& error);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Cancels the transfers, waits until every one has called back and ends the event thread.
    // Reads waiting now, and later ones, return FT_INVALID_HANDLE.
    void stop();

    // Takes `wanted` bytes from the queue, waiting (never spinning) until they are all there
    // or `timeoutMs` has passed on the tool's clock (0: no time-out); FT_OK with the bytes
    // that came. A transfer that failed (a bus error, a time-out, an overflow) is sent out
    // again and leaves a gap within the bytes it brought (at most its size): a read stops
    // short where they begin, with the bytes before, and the read that starts there fails with
    // FT_IO_ERROR, once. Once the stream has ended
    // (the module has gone), the queue's bytes are still read, then reads fail with
    // FT_IO_ERROR.
    FT_STATUS read(std::uint8_t* out, std::uint32_t wanted, std::uint32_t timeoutMs,
                   std::uint32_t& got);
    std::uint32_t queued();
    void purge();
    std::uint64_t dropped();

private:
    explicit Stream(ftdi_context* ftdi);
    static void onTransfer(libusb_transfer* transfer);
    void completed(libusb_transfer* transfer);
    void append(const std::uint8_t* data, std::uint32_t count);
    std::uint32_t take(std::uint8_t* out, std::uint32_t count);
    // With mutex_ held: whether the queue can take one more transfer's bytes beside those in
    // flight; sends waiting transfers out again while it can.
    bool roomForOneMore(const libusb_transfer* transfer) const;
    void sendWaiting();
    void handleEvents();

    ftdi_context* const ftdi_;
    std::mutex mutex_;
    std::condition_variable changed_; // bytes arrived, a transfer ended, or the stream stopped
    std::vector<std::uint8_t> queue_;
    std::uint32_t head_ = 0;
    std::uint32_t count_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t written_ = 0;      // bytes put in the queue since the start
    std::uint64_t taken_ = 0;        // bytes read (or purged) from it
    std::deque<std::uint64_t> gaps_; // where transfers failed, in written_ terms
    int failedInARow_ = 0;
    bool overflowing_ = false;
    int inFlight_ = 0;
    std::deque<libusb_transfer*> waiting_; // completed, not sent out again until there is room
    bool stopping_ = false;
    bool stopped_ = false;
    int error_ = 0; // the libusb transfer status that ended the stream, 0 while it runs
    std::vector<libusb_transfer*> transfers_;
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::thread events_;
    bool eventsRunning_ = true; // read by the event thread under mutex_
};

} // namespace libftdiLayer
