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
        std::optional<std::uint64_t> sampleIndex;     // samples when the writer reached `from`
        std::optional<std::uint64_t> lastSampleIndex; // ... and `to`
        std::uint64_t measured = 0; // a failed read: what the time check measured of its gap
    };
    std::uint64_t samplesAt(std::uint64_t position, std::uint64_t samples) const;
    void settle(std::uint64_t position, bool all, std::uint64_t samples,
                std::vector<LossEvent>& settled);

    std::uint64_t holdBytes_;
    std::deque<FrameBreak> breaks_;
    std::deque<PendingNotice> notices_;
    // (position, samples), from the stream's start.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> progress_{{0, 0}};
};

// The reader's check of the byte count against the clock, for whole frames that go missing
// without a trace in the stream's structure.
//
// The deficit is the bytes the ADC would have produced since the stream started at its nominal
// rate (elapsed time on the host's clock times the nominal byte rate) less those received or
// waiting in the driver. Bytes can arrive late (the chip's buffer, a busy host, the clock's
// millisecond steps) but never early, so the deficit has a floor, and the floor is a straight
// line: its slope is the ADC's crystal against the host's clock (anywhere within +-200 ppm).
// A gap lifts the floor by its size for good. So the check takes the lowest deficit of each
// half second, fits a line to those of the stream so far (its slope: the module's true byte
// rate), and reports a step: a half second whose lowest deficit stands above the line by more
// than the scatter the line has shown, confirmed by the next one at the same height. What is
// reported is the step's size as measured and the two reads between which the floor rose: the
// gap lies in the bytes that arrived between them.
//
// In the first half second there is no line yet: the stream's start (deficit 0 at the purge)
// stands in for it, with an allowance for the clock's granularity and the chip's buffer.
class TimeCheck {
public:
    struct Deficit {
        std::uint64_t bytes;        // newly found missing, as measured (not rounded to frames)
        std::uint64_t fromPosition; // the gap lies between these stream positions
        std::uint64_t toPosition;   //
    };

    TimeCheck(double nominalByteRateHz, std::uint64_t startMs,
              std::uint32_t chipBufferBytes = 1024);
    // After a read at `nowMs`: `received` bytes in all from the module, `queued` waiting in the
    // driver, `position` bytes handed on to the consumer.
    std::optional<Deficit> check(std::uint64_t nowMs, std::uint64_t received, std::uint64_t queued,
                                 std::uint64_t position);
    // A step is showing but not yet confirmed or dismissed: at the end of a recording the
    // reader goes on reading (and dropping) until it is, at most reportWithinMs.
    bool unsettled() const;
    // The end of the stream: a step seen but not yet confirmed is reported as it stands.
    std::optional<Deficit> finish();

    double reported() const { return reported_; }
    // The module's byte rate as measured so far (the nominal rate until there are two windows).
    double byteRateHz() const;

    static constexpr std::uint64_t windowMs = 500;
    // Windows after the one that shows a step that must show it too.
    static constexpr unsigned confirmations = 2;
    // How far behind a gap the check may report it: the ledger waits this long for it.
    static constexpr std::uint64_t reportWithinMs = (confirmations + 2) * windowMs + 100;
    // The ADC's crystal against the host's clock.
    static constexpr double maxPpm = 200;

private:
    struct Sample {
        std::uint64_t ms;
        double deficit;
        std::uint64_t position; // stream bytes arrived at the host: handed on or queued
    };
    struct Window {
        std::uint64_t startMs = 0;
        bool empty = true;
        Sample lowest{};
        double highestResidual = 0; // above the line, at the time
        double lowestResidual = 0;  //
        std::uint64_t lastPosition = 0;
        std::optional<Sample> tail; // the lowest of the reads above the line since the last on it
    };
    static constexpr std::size_t maxScatter = 64;
    static constexpr std::size_t maxHistory = 8192;

    double slope() const;
    double predict(std::uint64_t ms) const;
    double scatter() const;
    double spread() const;
    double threshold(std::uint64_t ms) const;
    bool above(const Window& w) const;
    std::optional<Deficit> closeWindow();
    // A window's lowest read joins the line; `onTheLine`: it was measured against the line (not
    // one of a step's windows).
    void accept(const Window& w, bool onTheLine);
    std::optional<Deficit> confirm();

    double nominal_; // bytes per millisecond
    std::uint64_t startMs_;
    double startAllowance_;
    double reported_ = 0; // measured sizes of the steps reported so far
    Window current_;
    // The line: least squares over the latest accepted windows' lowest samples (ms from the
    // start, deficit): the crystals' offset as it is now, not as it was an hour ago.
    static constexpr std::size_t lineWindows = 120;
    void refit();
    std::size_t n_ = 0; // windows accepted in all
    std::deque<std::pair<double, double>> line_;
    double lineAt_ = 0, lineLevel_ = 0, lineSlope_ = 0; // the fit: level at time lineAt_
    std::uint64_t lastAcceptedMs_ = 0;
    std::uint64_t lastAcceptedPosition_ = 0;
    std::deque<double> scatter_;  // |residual| of the latest accepted windows' lowest
    std::deque<double> spread_;   // highest less lowest residual in each of them
    std::vector<Window> pending_; // windows above the line, not yet confirmed
    std::deque<Sample> history_;  // samples since the last accepted window's lowest
};
} // namespace pipeline
