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
#include <utility>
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

// Samples first to last of a recording, both included.
struct SampleRange {
    std::uint64_t first;
    std::uint64_t last;
};

struct LossEvent {
    // The gap lies between samples sampleIndex and lastSampleIndex (per channel, counted in the
    // file): sampleIndex is the first sample written after a gap placed exactly (a frame break,
    // a block the host refused, a failed read); a gap only the time check found can be placed
    // only between two reads, and one frame in that range may be joined from two.
    std::uint64_t sampleIndex;
    std::uint64_t streamPosition;              // stream byte where it was found
    std::uint64_t bytesDiscarded;              // bytes received but not written
    std::optional<std::uint64_t> bytesMissing; // bytes that never arrived, when known
    LossCause cause;
    std::uint32_t status;              // ReadError: the driver's status
    std::uint64_t lastSampleIndex = 0; // see sampleIndex; equal to it when placed exactly
    // Breaks that the time check saw as one gap: what they lost together (bytesMissing is then
    // empty, as the stream cannot tell how it splits), and how many events share it.
    std::optional<std::uint64_t> bytesMissingShared = std::nullopt;
    std::uint32_t sharedBy = 0;
    // A break inside a step of the clock: the step's range of samples (first, last). The bytes
    // missing are what the clock measured over it, and whole frames may be missing anywhere in
    // it besides the break (a gap of whole frames leaves no mark, and may join one frame from
    // two); it holds the break.
    std::optional<SampleRange> measuredOver = std::nullopt;
};

// `e` as it falls in a recording of samples [0, end): its ranges end at the last sample; a break
// at or after the end whose step of the clock reaches into the recording becomes that part of
// the step (whole frames may be missing there, how many is not known); nothing when no part of
// it is in the recording.
std::optional<LossEvent> withinRecording(const LossEvent& e, std::uint64_t end);

class LossLedger {
public:
    // A break is final once the writer is `holdBytes` past it with no notice from the reader
    // for it: the reader reports a gap at the latest after the read that follows it. Events are
    // handed on in the stream's order, once the writer is `releaseBytes` past them (a notice of
    // the time check may reach that far back).
    LossLedger(std::uint64_t holdBytes, std::uint64_t releaseBytes)
        : holdBytes_(holdBytes), releaseBytes_(releaseBytes) {}

    void addBreak(const FrameBreak& frameBreak);
    void addNotice(const ReaderNotice& notice, std::uint64_t position, std::uint64_t samples);
    // The writer should stop at this position (a notice's start not yet reached), so that the
    // sample index there is exact; UINT64_MAX when there is none.
    std::uint64_t nextStop(std::uint64_t position) const;
    // The writer has taken the stream up to `position`, with `samples` per channel decoded.
    // Events that can no longer change, nor be preceded by another, are appended to `settled`.
    void advance(std::uint64_t position, std::uint64_t samples, std::vector<LossEvent>& settled);
    // End of the recording, `samples` per channel written: everything still open is settled;
    // what lies after the last sample is left out, ranges end at it.
    void finish(std::uint64_t samples, std::vector<LossEvent>& settled);
    // A break, a notice or a settled event not yet handed on: a loss is still to come.
    bool holding() const { return !breaks_.empty() || !notices_.empty() || !ready_.empty(); }

private:
    struct PendingNotice {
        ReaderNotice notice;
        std::optional<std::uint64_t> sampleIndex;     // samples when the writer reached `from`
        std::optional<std::uint64_t> lastSampleIndex; // ... and `to`
        std::uint64_t measured = 0; // a failed read: what the time check measured of its gap
        // ... over this range of the stream (the steps' ranges), and its samples
        std::optional<std::pair<std::uint64_t, std::uint64_t>> over;
        std::optional<std::uint64_t> overFirst;
        std::optional<std::uint64_t> overLast;
    };
    std::uint64_t samplesAt(std::uint64_t position, std::uint64_t samples) const;
    void settle(std::uint64_t position, bool all, std::uint64_t samples);
    void release(std::uint64_t position, std::vector<LossEvent>& settled);

    std::uint64_t holdBytes_;
    std::uint64_t releaseBytes_;
    std::deque<FrameBreak> breaks_;
    std::deque<PendingNotice> notices_;
    std::vector<LossEvent> ready_; // settled, waiting for the writer to be far enough past
    // (position, samples), from the stream's start.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> progress_{{0, 0}};
};

} // namespace pipeline
