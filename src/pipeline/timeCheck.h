// The reader's side of loss accounting: whole frames that go missing leave no mark in the
// stream's structure, only in its byte count against the clock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace pipeline {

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
    // The end of the stream: steps seen but not yet confirmed are reported as they stand.
    std::vector<Deficit> finish();

    double reported() const { return reported_; }
    // The module's byte rate as measured so far (the nominal rate until there are two windows).
    double byteRateHz() const;

    static constexpr std::uint64_t windowMs = 500;
    // Windows after the one that shows a step that must show it too.
    static constexpr unsigned confirmations = 2;
    // How far behind a gap the check may report it: the ledger waits this long for it.
    static constexpr std::uint64_t reportWithinMs = (confirmations + 3) * windowMs + 100;
    // The ADC's crystal against the host's clock.
    static constexpr double maxPpm = 200;
    // How far back the range of a step near the smallest the check sees may reach: over the
    // windows a gap too small to be seen may have lifted in part.
    static constexpr std::uint64_t reachBackMs = 2500;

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
        std::vector<float> steps; // from each read to the next, in bytes
        std::uint64_t lastPosition = 0;
        Sample last{};              // the window's last read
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
    // A window on the line joins it, or the part of it that came before a step began in it.
    void acceptWindow(const Window& w);
    // A window's lowest read joins the line; `onTheLine`: it was measured against the line (not
    // one of a step's windows).
    void accept(const Window& w, bool onTheLine);
    Deficit confirm();
    bool jumpsToNext(const Window& w, const Window& next) const;

    double nominal_; // bytes per millisecond
    std::uint64_t startMs_;
    double startAllowance_;
    double tickAllowance_;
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
    // The lowest reads of the windows accepted lately.
    struct Accepted {
        std::uint64_t ms;
        std::uint64_t position;
        bool lifted; // it stood clearly above the line when it joined it
    };
    std::deque<Accepted> accepted_;
    std::deque<double> scatter_;  // |residual| of the latest accepted windows' lowest
    std::deque<double> spread_;   // highest less lowest residual in each of them
    std::vector<Window> pending_; // windows above the line, not yet confirmed
    std::deque<Sample> history_;  // samples since the last accepted window's lowest
};
} // namespace pipeline
