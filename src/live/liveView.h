// The live view of the stream: the latest samples of each channel, and a few times a second the
// display data of the page (levels, a scope trace, spectra with the analyser's figures).
//
// The view reads the stream pipeline's sample tap (pipeline/sampleTap.h), which never makes the
// pipeline wait: when the view falls behind, it is the view that loses samples, never the
// pipeline or a recording. A thread of the view takes them off, keeps the latest records of
// each channel, and publishes one update per period as a JSON text that every viewer shares.
//
// Figures are given only for a record of samples that is whole: one that spans a loss of the
// stream, samples the view itself missed, or stream the time check is still weighing (a gap of
// whole frames leaves no mark in the samples) is shown as a spectrum but not measured, and the
// update says why. The record measured ends `figuresLagMs` before the latest samples: the time
// check begins to weigh a gap at the latest when the half-second window it fell in closes, so
// a record is measured only once a gap in it would have been seen.
#pragma once

#include "analyse/figures.h"
#include "analyse/periodogram.h"
#include "analyse/window.h"
#include "pipeline/sampleTap.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace live {

// What the page can change; shared by every viewer, like an instrument's front panel.
struct ViewSettings {
    std::size_t fftSize = 8192;
    analyse::WindowKind window = analyse::WindowKind::BlackmanHarris7;
    unsigned averaging = 1; // spectra averaged (a running mean once this many are in)
    std::optional<unsigned> triggerChannel = 0; // scope: the channel triggered on; empty: free-run
    // Scope: the window's length, and where the trigger's crossing lies in it.
    double scopeMs = 20;
    double triggerLevel = 0; // full-scale units, -1 to 1
    bool triggerFalling = false;
    double preTriggerPercent = 10; // of the window, before the crossing
};

inline constexpr double minScopeMs = 1;
inline constexpr double maxScopeMs = 1000;
// The scope's settings as GET /api/view and each update's `settings` say them.
nlohmann::json scopeSettingsJson(const ViewSettings& s);

inline constexpr std::size_t minFftSize = 1024;
inline constexpr std::size_t maxFftSize = 65536;
inline constexpr unsigned maxAveraging = 1000;
// Points of a trace on the page: spectra are reduced to this many (the largest bin of each
// group, so that a tone keeps its height). The scope shows every sample of a window of up to
// this many; a longer window is cut into scopePoints / 2 groups and each shows its lowest and
// its highest sample, so that a tone's envelope and a single spike stay visible.
inline constexpr std::size_t spectrumPoints = 1024;
inline constexpr std::size_t scopePoints = 512;
// A spectrum as the page draws it: bins [firstBin, lastBin] in points of `group` bins, each
// point the largest bin of its group at its own place (firstBin + i * group + offsets[i]), in
// tenths of dBFS, each bin read as a tone would be (a tone on a bin shows at its level). A range
// of at most `points` bins is sent whole.
struct ReducedSpectrum {
    std::size_t firstBin = 0;
    std::size_t group = 1;
    std::vector<int> offsets;
    std::vector<int> tenths;
};
ReducedSpectrum reduceSpectrum(std::span<const double> power, double enbwBins, std::size_t firstBin,
                               std::size_t lastBin, std::size_t points);

// The largest bin of [firstBin, lastBin] and the tone it would be, measured as the analyser
// measures a fundamental: the power of its main lobe (the bins within `lobeHalfWidth`) and the
// lobe's centroid, so that a tone between bins reads its level and frequency all the same.
struct SpectrumPeak {
    std::size_t bin = 0;
    double binDbfs = 0;    // the bin read as a tone would be
    double centreBins = 0; // the tone's frequency, in bins
    double toneDbfs = 0;
};
std::optional<SpectrumPeak> spectrumPeak(std::span<const double> power, double enbwBins,
                                         unsigned lobeHalfWidth, std::size_t firstBin,
                                         std::size_t lastBin);

// The spectra of one update, kept for a viewer that asks for a range of them (GET
// /api/spectrum): the page's zoom is its own, while the update every viewer shares stays one.
struct SpectrumSnapshot {
    std::uint64_t sequence = 0; // the update they were published in
    double binHz = 0;
    double enbwBins = 1;
    unsigned lobeHalfWidth = 0;
    unsigned averaged = 1;
    std::vector<std::vector<double>> power; // per channel, N/2 + 1 bins
};
// The spectra's bins from `fromHz` to `toHz` (the bins around them included, DC's left out),
// reduced to at most spectrumPoints points, with each channel's peak in that range, as JSON
// text; none while the snapshot holds no spectrum.
std::optional<std::string> spectrumText(const SpectrumSnapshot& s, double fromHz, double toHz);

// Loss events every update repeats, for a page opened after them.
inline constexpr std::size_t recentLossCount = 50;
inline constexpr unsigned figuresLagMs = 600;

// A loss of the stream as the page and the API show it.
nlohmann::json lossToJson(const pipeline::LossEvent& loss);

// One published update: its number and its JSON text (an SSE message's data).
struct Update {
    std::uint64_t sequence = 0;
    std::shared_ptr<const std::string> text;
};

// What the figures are measured with beside the page's settings: given on the command line.
struct MeasureOptions {
    // Per channel, the peak voltage of a full-scale sine (0 or none: not known): noise in volts.
    std::vector<double> fullScaleVolts;
    // The channel the matching measures the others against (empty: the lowest with a tone).
    std::optional<unsigned> reference;
};

class LiveView {
public:
    LiveView(double sampleRateHz, unsigned channels, pipeline::SampleTap& tap,
             unsigned updatesPerSecond = 10, unsigned lagMs = figuresLagMs,
             MeasureOptions measure = {});
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    void start();
    void stop();
    ViewSettings settings() const;
    void setSettings(const ViewSettings& settings);
    void resetAveraging();
    // The stream's and the recording's state, asked for at each update for the page.
    void setStatusSource(std::function<nlohmann::json()> source);

    // The latest update (empty text before the first); waitForUpdate blocks until one newer
    // than `after` is out, the view stops, or `timeoutMs` passes.
    Update latest() const;
    Update waitForUpdate(std::uint64_t after, unsigned timeoutMs) const;
    // The figures of the latest update, in the analyser's JSON schema, as the text the update
    // carries; none before the first and while they are withheld, and then figuresWithheld()
    // says why.
    std::optional<std::string> figures() const;
    std::string figuresWithheld() const;
    // The latest update's spectra from `fromHz` to `toHz` (spectrumText); none before the first.
    std::optional<std::string> spectrum(double fromHz, double toHz) const;

    // Frames the view has taken, and the stream's losses so far.
    std::uint64_t framesSeen() const { return framesSeen_.load(); }
    std::uint64_t lossCount() const { return lossCount_.load(); }
    // Milliseconds since the view last took new samples (since it started, before the first):
    // a stream that has stalled, or a view that has.
    std::uint64_t quietMs() const;
    double sampleRateHz() const { return rateHz_; }
    unsigned channels() const { return channels_; }

    // One update from the samples taken so far (the thread calls it every period; tests call
    // it directly). False while there are not yet enough samples for a spectrum.
    bool update();

private:
    // Stream frames over which a loss may lie: a gap between frames x-1 and x, for x from
    // first to last (and frame x may be joined from two).
    struct LossSpan {
        std::uint64_t first;
        std::uint64_t last;
    };

    void run();
    void drain();
    void takeLosses(nlohmann::json& out);
    // The scope's part of an update from history frames before `end`, as JSON text; none while
    // the history is shorter than the window.
    std::optional<std::string> scope(const ViewSettings& s, std::uint64_t end) const;
    // The latest fitted record's sine fits and matching, for the channels that still carry
    // the tone fitted, into figures measured without fits.
    void carryFits(analyse::Analysis& a) const;
    // Why the record of history frames [end-n, end) cannot be measured; empty when it can.
    std::string whyNotWhole(std::uint64_t end, std::size_t n, bool checking) const;

    const double rateHz_;
    const unsigned channels_;
    const MeasureOptions measure_;
    const unsigned periodMs_;
    const std::uint64_t lagFrames_;   // the measured record ends this far before the latest
    const std::uint64_t historySize_; // frames kept: the largest record and the lag, or the
                                      // longest scope window
    pipeline::SampleTap& tap_;
    std::atomic<std::uint64_t> framesSeen_{0};
    std::atomic<std::uint64_t> lossCount_{0};
    std::atomic<std::int64_t> lastSamplesMs_; // steady clock, when the view last took samples

    // The view thread's own state.
    std::vector<std::vector<std::int32_t>> history_; // per channel, circular, historySize_
    std::uint64_t historyItems_ = 0;                 // samples written to history_ ever
    std::uint64_t historyFrames_ = 0;                // frames written to history_ ever
    std::vector<std::uint64_t> historyStream_;       // the stream's frame of each, circular
    // History frame `frame` (counted from the first ever written): a channel's sample, and the
    // stream's frame it was.
    std::int32_t sampleAt(unsigned channel, std::uint64_t frame) const {
        return history_[channel][frame % historySize_];
    }
    std::uint64_t streamFrameAt(std::uint64_t frame) const {
        return historyStream_[frame % historySize_];
    }
    std::deque<LossSpan> lossSpans_;  // the latest losses' spans, oldest first
    std::uint64_t lossesDropped_ = 0; // losses the tap had no room for, counted so far
    std::uint64_t settledUpTo_ = 0;   // the latest loss said, its sample + 1; 0: none yet
    std::uint64_t levelsFrom_ = 0;    // first frame of the next level meter
    std::vector<nlohmann::json> recentLosses_;
    std::vector<analyse::ChannelSpectrum> averaged_;
    unsigned averagedCount_ = 0;
    // Stream frames of the records in the mean: the oldest's first, the newest's last.
    std::uint64_t meanFrom_ = 0;
    std::uint64_t meanTo_ = 0;
    ViewSettings used_;
    std::unique_ptr<analyse::SpectrumAnalyser> analyser_;
    // The sine fits and the matching of the latest record fitted: a record is fitted once,
    // when it holds no sample of the last one fitted, and its fits stand until the next.
    struct Fits {
        std::uint64_t first = 0; // the record's stream frames [first, end)
        std::uint64_t end = 0;
        std::vector<std::optional<analyse::SineFitFigures>> channels;
        std::vector<std::vector<std::string>> notes; // the fits' own notes
        std::optional<analyse::Matching> matching;
    };
    std::optional<Fits> fits_;

    mutable std::mutex mutex_; // guards what follows
    mutable std::condition_variable published_;
    ViewSettings settings_;
    bool resetWanted_ = false;
    std::function<nlohmann::json()> statusSource_;
    Update latest_;
    std::optional<std::string> figures_;
    std::string withheld_;
    std::shared_ptr<const SpectrumSnapshot> spectrum_;
    bool running_ = false;
    std::thread thread_;
};

} // namespace live
