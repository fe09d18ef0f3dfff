// Where a recording lost data, and how the two sides of the recorder agree on it.
//
// The reader thread knows what the module and the host did: a block refused by the full host
// ring (exact count), a failed read (the driver's status), and the time check: the bytes that
// should have come by now at the ADC's rate against those that did. The writer thread knows
// what the stream's frames show: breaks, at an exact sample index. One gap is often seen by
// both (bytes missing from the module break a frame and fall behind the clock), so the ledger
// joins a notice from the reader and a break from the writer that fall at the same place of
// the stream into one event. Positions count the bytes handed from the reader to the writer.
#pragma once

#include "pipeline/frameStream.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace pipeline {

enum class LossCause : std::uint8_t {
    FrameBreak,   // only the frame structure shows it
    HostOverflow, // the host ring was full: the reader dropped a block
    ReadError,    // a read failed (USB error, module gone)
    TimeDeficit,  // fewer bytes than the elapsed time says: whole frames missing
};
const char* causeName(LossCause cause);

// What the reader reports, through a ring of its own.
struct ReaderNotice {
    LossCause cause;
    std::uint32_t status;       // ReadError: the driver's status
    std::uint64_t from;         // the gap lies between these stream positions
    std::uint64_t to;           //
    std::uint64_t bytesMissing; // 0: not known
};

struct LossEvent {
    std::uint64_t sampleIndex;                 // first sample written after the gap
    std::uint64_t streamPosition;              // stream byte where it was found
    std::uint64_t bytesDiscarded;              // bytes received but not written
    std::optional<std::uint64_t> bytesMissing; // bytes that never arrived, when known
    LossCause cause;
    std::uint32_t status; // ReadError: the driver's status
};

class LossLedger {
public:
    // A break is final once the writer is `holdBytes` past it with no notice from the reader
    // for it: the reader reports a gap at the latest after the read that follows it.
    explicit LossLedger(std::uint64_t holdBytes) : holdBytes_(holdBytes) {}

    void addBreak(const FrameBreak& frameBreak);
    void addNotice(const ReaderNotice& notice, std::uint64_t position, std::uint64_t samples);
    // The writer should stop at this position (a notice's start not yet reached), so that the
    // sample index there is exact; UINT64_MAX when there is none.
    std::uint64_t nextStop(std::uint64_t position) const;
    // The writer has taken the stream up to `position`, with `samples` per channel decoded.
    // Events that can no longer change are appended to `settled`.
    void advance(std::uint64_t position, std::uint64_t samples, std::vector<LossEvent>& settled);
    // End of the recording: everything still open is settled.
    void finish(std::uint64_t samples, std::vector<LossEvent>& settled);

private:
    struct PendingNotice {
        ReaderNotice notice;
        std::optional<std::uint64_t> sampleIndex; // samples when the writer reached `from`
    };
    void settle(std::uint64_t position, bool all, std::uint64_t samples,
                std::vector<LossEvent>& settled);

    std::uint64_t holdBytes_;
    std::deque<FrameBreak> breaks_;
    std::deque<PendingNotice> notices_;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> progress_; // (position, samples)
};

// The reader's check of the byte count against the clock. The deficit is the bytes the ADC has
// produced since the stream started (elapsed time times its byte rate) less those received or
// waiting in the driver. A gap raises it for good; clock granularity, the chip's own buffer and
// the drift between the ADC's crystal and the host's clock only move it about. So a deficit
// counts when it stays above the highest value of the last ten seconds by at least one frame
// for three checks in a row (in the first second, before that baseline exists, also above a
// start-up allowance). On an exact clock (the simulated bench on virtual time) that finds
// every whole frame; on a real one, gaps larger than the clock's jitter.
class TimeCheck {
public:
    struct Deficit {
        std::uint64_t bytes;        // newly found missing
        std::uint64_t fromPosition; // the stream position of the last check before it
    };

    TimeCheck(double byteRateHz, std::uint64_t startMs, std::uint32_t chipBufferBytes = 1024);
    // After a read at `nowMs`: `received` bytes in all from the module, `queued` waiting in the
    // driver, `position` bytes handed on to the writer.
    std::optional<Deficit> check(std::uint64_t nowMs, std::uint64_t received, std::uint64_t queued,
                                 std::uint64_t position);
    std::uint64_t reported() const { return reported_; }

    // Checks in a row a deficit must last.
    static constexpr unsigned confirmations = 3;

private:
    double byteRateHz_;
    std::uint64_t startMs_;
    std::int64_t startAllowance_;
    std::uint64_t reported_ = 0;
    std::uint64_t lastPosition_ = 0;
    std::deque<std::pair<std::uint64_t, std::int64_t>> recent_; // (time, deficit)
    // A deficit seen but not yet confirmed.
    unsigned pendingChecks_ = 0;
    std::int64_t pendingMin_ = 0;
    std::int64_t pendingBaseline_ = 0;
    std::uint64_t pendingFrom_ = 0;
    std::vector<std::pair<std::uint64_t, std::int64_t>> pendingValues_;
};

} // namespace pipeline
