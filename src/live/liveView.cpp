#include "live/liveView.h"

#include "analyse/report.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace live {

namespace {

// With lowestCode, the two ends of a signed 24-bit sample; update() counts a sample at or beyond
// either as clipped.
constexpr std::int32_t fullScaleCode = 8388607;
constexpr int viewNice = 10;
constexpr std::int32_t lowestCode = -8388608;

// Tenths of a dB, as integers: a trace of a thousand points stays a few kilobytes of JSON.
int decibelTenths(double power) {
    // Written as a negation so that NaN is caught along with zero and negative power. They get a
    // floor of -300.0 dB, as the logarithm would give nothing that can be rounded to an int.
    if (!(power > 0)) {
        return -3000;
    }
    // 0.5 is the mean square of a sine of amplitude 1, so a full-scale sine reads 0. A power of
    // 0.005 gives 100 * log10(0.01) = -200, which is -20.0 dB.
    return static_cast<int>(std::lround(100.0 * std::log10(power / 0.5)));
}

// A steady clock, so a change of the system's time cannot make the stream look quiet or busy.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

nlohmann::json orNull(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::string dumpText(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An object's members as JSON texts by key, joined in the order of their keys: the order
// nlohmann::json gives an object's, so that the text is the one a dump of the whole would be.
// The parts that are thousands of numbers (traces) are written straight to text: as a JSON value
// each, building, writing and destroying them cost more than the rest of an update.
using Members = std::map<std::string, std::string, std::less<>>;

Members membersOf(const nlohmann::json& object) {
    Members members;
    for (const auto& [key, value] : object.items()) {
        members.emplace(key, dumpText(value));
    }
    return members;
}

std::string objectText(const Members& members) {
    std::size_t size = 2;
    for (const auto& [key, value] : members) {
        size += key.size() + value.size() + 4;
    }
    std::string text;
    text.reserve(size);
    text += '{';
    for (const auto& [key, value] : members) {
        if (text.size() > 1) {
            text += ',';
        }
        // The keys are this file's own, plain ASCII: nothing to escape.
        text.append("\"").append(key).append("\":").append(value);
    }
    text += '}';
    return text;
}

// Rows of integers as a JSON array of arrays.
template <typename Int> std::string rowsText(const std::vector<std::vector<Int>>& rows) {
    // Room for every number at its longest, a comma each and the brackets: written in place,
    // then cut to what it took.
    std::size_t most = 2;
    for (const std::vector<Int>& row : rows) {
        most += 3 + row.size() * (std::numeric_limits<Int>::digits10 + 3);
    }
    std::string text(most, '\0');
    char* at = text.data();
    char* const end = text.data() + text.size();
    *at++ = '[';
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) {
            *at++ = ',';
        }
        *at++ = '[';
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            if (i > 0) {
                *at++ = ',';
            }
            at = std::to_chars(at, end, rows[r][i]).ptr;
        }
        *at++ = ']';
    }
    *at++ = ']';
    text.resize(static_cast<std::size_t>(at - text.data()));
    return text;
}

// A scope window's length in frames: at least two, so that it has a slope to show.
std::uint64_t scopeFrames(double ms, double rateHz) {
    // For example 10 ms at 24414 Hz is 244.14, so 244 frames; 0 ms still gives 2.
    return std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::llround(ms * rateHz / 1000)));
}

} // namespace

// The trigger's channel is not among these; update() puts it beside them in its own settings
// object.
nlohmann::json scopeSettingsJson(const ViewSettings& s) {
    return {{"scope_ms", s.scopeMs},
            {"trigger_level", s.triggerLevel},
            {"trigger_slope", s.triggerFalling ? "falling" : "rising"},
            {"pre_trigger_percent", s.preTriggerPercent}};
}

nlohmann::json lossToJson(const pipeline::LossEvent& l) {
    // The last index is raised to the first where it is lower, so a reader never gets a range that
    // runs backwards. Bytes missing are null when not known, which is different from 0.
    nlohmann::json j = {{"sample_index", l.sampleIndex},
                        {"last_sample_index", std::max(l.lastSampleIndex, l.sampleIndex)},
                        {"cause", pipeline::causeName(l.cause)},
                        {"bytes_discarded", l.bytesDiscarded},
                        {"bytes_missing", l.bytesMissing ? nlohmann::json(*l.bytesMissing)
                                                         : nlohmann::json(nullptr)}};
    if (l.bytesMissingShared) {
        j["bytes_missing_shared"] = {{"bytes", *l.bytesMissingShared}, {"events", l.sharedBy}};
    }
    if (l.measuredOver) {
        // The clock's range around a break: its bytes missing were measured over it, and whole
        // frames may be missing anywhere in it.
        j["measured_over"] = {l.measuredOver->first, l.measuredOver->last};
    }
    return j;
}

// Thins a range of bins to at most `points` values by keeping the strongest bin of each group, so
// a narrow tone is not averaged away. The offset says which bin of the group it was: value i comes
// from bin firstBin + i * group + offsets[i]. With firstBin 2, group 3 and an offset of 2, value 1
// is bin 7.
ReducedSpectrum reduceSpectrum(std::span<const double> power, double enbwBins, std::size_t firstBin,
                               std::size_t lastBin, std::size_t points) {
    ReducedSpectrum r;
    if (power.empty() || points == 0) {
        return r;
    }
    lastBin = std::min(lastBin, power.size() - 1);
    // Clamped after lastBin, so the range holds at least one bin even when the caller's lies
    // wholly past the end.
    firstBin = std::min(firstBin, lastBin);
    const std::size_t bins = lastBin - firstBin + 1;
    r.firstBin = firstBin;
    // Rounded up, so the number of points is never exceeded: 10 bins into 4 points gives groups of
    // 3, starting at 0, 3, 6 and 9, the last with a single bin.
    r.group = (bins + points - 1) / points;
    r.offsets.reserve(bins / r.group + 1);
    r.tenths.reserve(bins / r.group + 1);
    for (std::size_t k = firstBin; k <= lastBin; k += r.group) {
        const auto first = power.begin() + static_cast<std::ptrdiff_t>(k);
        const auto last =
            power.begin() + static_cast<std::ptrdiff_t>(std::min(k + r.group, lastBin + 1));
        const auto top = std::max_element(first, last);
        r.offsets.push_back(static_cast<int>(top - first));
        r.tenths.push_back(decibelTenths(*top * enbwBins));
    }
    return r;
}

// Finds the strongest bin of the range, then takes the tone's level and frequency from the lobe
// around it. Unlike reduceSpectrum, a range that starts past its end gives no result instead of
// being clamped.
std::optional<SpectrumPeak> spectrumPeak(std::span<const double> power, double enbwBins,
                                         unsigned lobeHalfWidth, std::size_t firstBin,
                                         std::size_t lastBin) {
    if (power.empty()) {
        return std::nullopt;
    }
    lastBin = std::min(lastBin, power.size() - 1);
    if (firstBin > lastBin) {
        return std::nullopt;
    }
    const auto top = std::max_element(power.begin() + static_cast<std::ptrdiff_t>(firstBin),
                                      power.begin() + static_cast<std::ptrdiff_t>(lastBin + 1));
    // Silence (all zeros) has no peak to name, and the logarithm below needs a positive power.
    if (!(*top > 0)) {
        return std::nullopt;
    }
    SpectrumPeak p;
    p.bin = static_cast<std::size_t>(top - power.begin());
    // A single bin is scaled by the window's noise bandwidth to read as a tone's level; the sum
    // over the lobe further down already is the tone's power and is not scaled.
    p.binDbfs = 10.0 * std::log10(*top * enbwBins / 0.5);
    // DC's bin holds no tone (the offset is taken out), so the lobe stops short of it.
    double lobe = 0;
    // The power-weighted sum of bin numbers, for a centre finer than one bin: powers 1, 4 and 3 at
    // bins 99, 100 and 101 give 802 / 8 = 100.25.
    double moment = 0;
    // The comparison comes before the subtraction because the bin numbers are unsigned: a peak at
    // bin 2 with a half width of 4 starts at 1 and does not wrap. The lobe may run past firstBin
    // and lastBin, so a tone at the edge of the range keeps its whole power.
    for (std::size_t k =
             std::max<std::size_t>(p.bin > lobeHalfWidth ? p.bin - lobeHalfWidth : 0, 1);
         k <= std::min<std::size_t>(p.bin + lobeHalfWidth, power.size() - 1); ++k) {
        lobe += power[k];
        moment += static_cast<double>(k) * power[k];
    }
    // The lobe can sum to zero when the peak is bin 0, which the loop leaves out. The bin itself
    // then stands for the centre, and its own power for the tone.
    p.centreBins = lobe > 0 ? moment / lobe : static_cast<double>(p.bin);
    p.toneDbfs = 10.0 * std::log10(std::max(lobe, *top) / 0.5);
    return p;
}

std::optional<std::string> spectrumText(const SpectrumSnapshot& s, double fromHz, double toHz) {
    const std::size_t bins = s.power.empty() ? 0 : s.power[0].size();
    if (bins < 2 || !(s.binHz > 0)) {
        return std::nullopt;
    }
    // The bins at the range's ends are in it: a point at either edge of the page's plot.
    const double top = static_cast<double>(bins - 1);
    const auto firstBin =
        static_cast<std::size_t>(std::clamp(std::floor(fromHz / s.binHz), 1.0, top));
    const auto lastBin = static_cast<std::size_t>(
        std::clamp(std::ceil(toHz / s.binHz), static_cast<double>(firstBin), top));
    std::vector<std::vector<int>> traces;
    std::vector<std::vector<int>> offsets;
    nlohmann::json peaks = nlohmann::json::array();
    std::size_t group = 1;
    for (const std::vector<double>& power : s.power) {
        ReducedSpectrum r = reduceSpectrum(power, s.enbwBins, firstBin, lastBin, spectrumPoints);
        group = r.group;
        traces.push_back(std::move(r.tenths));
        offsets.push_back(std::move(r.offsets));
        const auto p = spectrumPeak(power, s.enbwBins, s.lobeHalfWidth, firstBin, lastBin);
        peaks.push_back(p ? nlohmann::json{{"bin", p->bin},
                                           {"hz", static_cast<double>(p->bin) * s.binHz},
                                           {"bin_dbfs", p->binDbfs},
                                           {"tone_hz", p->centreBins * s.binHz},
                                           {"tone_dbfs", p->toneDbfs}}
                          : nlohmann::json(nullptr));
    }
    Members members = membersOf({{"sequence", s.sequence},
                                 {"bin_hz", s.binHz},
                                 {"first_bin", firstBin},
                                 {"last_bin", lastBin},
                                 {"bins_per_point", group},
                                 {"hz_per_point", s.binHz * static_cast<double>(group)},
                                 {"averaged", s.averaged},
                                 {"peaks", peaks}});
    members.emplace("traces", rowsText(traces));
    members.emplace("offsets", rowsText(offsets));
    return objectText(members);
}

LiveView::LiveView(double sampleRateHz, unsigned channels, pipeline::SampleTap& tap,
                   unsigned updatesPerSecond, unsigned lagMs, MeasureOptions measure)
    : rateHz_(sampleRateHz), channels_(channels), measure_(std::move(measure)),
      periodMs_(1000 / std::max(updatesPerSecond, 1U)),
      lagFrames_(static_cast<std::uint64_t>(std::ceil(sampleRateHz * lagMs / 1000.0))),
      historySize_(std::bit_ceil(std::max<std::uint64_t>(
          maxFftSize + lagFrames_, scopeFrames(maxScopeMs, sampleRateHz) + 2))),
      tap_(tap), history_(channels, std::vector<std::int32_t>(historySize_)),
      historyStream_(historySize_), averaged_(channels) {
    lastSamplesMs_.store(steadyMs());
}

void LiveView::carryFits(analyse::Analysis& a) const {
    for (analyse::ChannelFigures& f : a.channels) {
        const std::optional<analyse::SineFitFigures>& fit = fits_->channels[f.channel];
        if (!f.tone || !analyse::keepsSineFit(f)) {
            continue;
        }
        // The fitted tone is still the channel's: within its main lobe of the FFT's.
        if (fit &&
            std::fabs(fit->fit.frequencyHz - *f.fundamentalHz) <= a.lobeHalfWidth * a.binHz) {
            f.sineFit = fit;
        }
        f.notes.insert(f.notes.end(), fits_->notes[f.channel].begin(),
                       fits_->notes[f.channel].end());
    }
    // The matching, of the channels that still carry the fitted tone.
    a.matching = fits_->matching;
    if (a.matching && !a.channels[a.matching->reference].sineFit) {
        a.matching.reset();
    } else if (a.matching) {
        std::erase_if(a.matching->channels, [&a](const analyse::ChannelMatch& m) {
            return !a.channels[m.channel].sineFit;
        });
    }
}

// Another thread may store a newer time while this difference is taken; without the floor at 0 a
// small negative result would become a huge unsigned one.
std::uint64_t LiveView::quietMs() const {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(steadyMs() - lastSamplesMs_.load(), 0));
}

LiveView::~LiveView() {
    // A std::thread that is still joinable when destroyed ends the program, so the thread is
    // joined first.
    stop();
}

void LiveView::start() {
    const std::lock_guard lock(mutex_);
    // A second start() must do nothing: assigning over a running std::thread would terminate the
    // program.
    if (running_) {
        return;
    }
    lastSamplesMs_.store(steadyMs());
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void LiveView::stop() {
    {
        const std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        // Cleared under the lock, so a waiter cannot check it, miss the change and then sleep
        // through the notification.
        running_ = false;
    }
    published_.notify_all();
    // Joined after the lock is released, because run() needs mutex_ to see the flag and leave.
    thread_.join();
}

ViewSettings LiveView::settings() const {
    const std::lock_guard lock(mutex_);
    return settings_;
}

void LiveView::setSettings(const ViewSettings& settings) {
    const std::lock_guard lock(mutex_);
    settings_ = settings;
}

// Only leaves a request: the mean belongs to the updating thread, and the next update() takes the
// flag and restarts it.
void LiveView::resetAveraging() {
    const std::lock_guard lock(mutex_);
    resetWanted_ = true;
}

// update() copies the source and calls it without holding mutex_, so the source may use the view's
// accessors. A copy of the old source can still be running just after it is replaced.
void LiveView::setStatusSource(std::function<nlohmann::json()> source) {
    const std::lock_guard lock(mutex_);
    statusSource_ = std::move(source);
}

Update LiveView::latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

// Returns at once if something newer than `after` is there, or if the view is not running. On a
// timeout it gives the same update as before, so callers must compare sequence numbers. Updates
// can be skipped: a caller asking after 5 may get 7.
Update LiveView::waitForUpdate(std::uint64_t after, unsigned timeoutMs) const {
    std::unique_lock lock(mutex_);
    published_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return latest_.sequence > after || !running_; });
    return latest_;
}

std::optional<std::string> LiveView::figures() const {
    const std::lock_guard lock(mutex_);
    return figures_;
}

std::string LiveView::figuresWithheld() const {
    const std::lock_guard lock(mutex_);
    return withheld_;
}

std::optional<std::string> LiveView::spectrum(double fromHz, double toHz) const {
    std::shared_ptr<const SpectrumSnapshot> s;
    {
        const std::lock_guard lock(mutex_);
        s = spectrum_;
    }
    return s ? spectrumText(*s, fromHz, toHz) : std::nullopt;
}

void LiveView::run() {
#if defined(__linux__)
    // The display gives way to the stream: on a busy machine the pipeline's thread (and the
    // file it writes) gets the processor first, and the view skips an update instead.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), viewNice);
#endif
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (running_) {
        // Steps from the previous deadline, not from now, so the time update() takes does not
        // stretch the period while it fits in it.
        next += std::chrono::milliseconds(periodMs_);
        // update() notifies this same condition, as do spurious wakeups, so the wait ends early
        // only for a stop.
        published_.wait_until(lock, next, [&] { return !running_; });
        if (!running_) {
            break;
        }
        // update() locks mutex_ itself, several times, and the mutex is not recursive.
        lock.unlock();
        update();
        lock.lock();
        // A machine too busy for the period: the next update follows at once, not a burst.
        next = std::max(next, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
    }
}

// Moves everything the rings hold into the history, splitting interleaved samples by channel. It
// is the consuming end of single-consumer rings, so only one thread at a time may be here.
void LiveView::drain() {
    SpscRing<pipeline::SampleTap::Piece>& pieces = tap_.pieces();
    SpscRing<std::int32_t>& incoming = tap_.samples();
    for (std::span<const pipeline::SampleTap::Piece> p = pieces.readable(); !p.empty();
         p = pieces.readable()) {
        for (const pipeline::SampleTap::Piece& piece : p) {
            // A piece's samples were pushed before it; the ring's storage may end inside them.
            std::uint64_t left = piece.frames * channels_;
            // The history counts frames received; the stream's own numbers are kept beside them. A
            // gap between two pieces shows as a jump in those numbers, which whyNotWhole() looks
            // for.
            std::uint64_t streamFrame = piece.firstFrame;
            for (std::span<const std::int32_t> r = incoming.readable(); left > 0 && !r.empty();
                 r = incoming.readable()) {
                // Stops at the piece's end even if the ring has more, because what follows belongs
                // to a piece with its own first frame number.
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(r.size(), left));
                for (std::size_t i = 0; i < take; ++i) {
                    // The running item count gives both places: with 8 channels, item 19 is
                    // channel 3 of frame 2. It carries on across pieces, so each piece must hold
                    // whole frames or the channels would shift.
                    const std::size_t channel = historyItems_ % channels_;
                    const std::uint64_t frame = historyItems_ / channels_;
                    history_[channel][frame % historySize_] = r[i];
                    if (channel == 0) {
                        historyStream_[frame % historySize_] = streamFrame++;
                    }
                    ++historyItems_;
                }
                // Released only after copying, as the producer may overwrite the space from here
                // on.
                incoming.release(take);
                left -= take;
            }
        }
        pieces.release(p.size());
    }
    // Compared before historyFrames_ is brought up to date, so the quiet time restarts only when a
    // whole new frame has arrived.
    if (historyItems_ / channels_ != historyFrames_) {
        lastSamplesMs_.store(steadyMs());
    }
    historyFrames_ = historyItems_ / channels_;
    framesSeen_.store(historyFrames_);
}

void LiveView::takeLosses(nlohmann::json& out) {
    nlohmann::json lossJson = nlohmann::json::array();
    SpscRing<pipeline::LossEvent>& losses = tap_.losses();
    for (std::span<const pipeline::LossEvent> r = losses.readable(); !r.empty();
         r = losses.readable()) {
        for (const pipeline::LossEvent& l : r) {
            // A read that failed and lost nothing is no loss of the stream.
            if (l.cause == pipeline::LossCause::ReadError && !l.bytesMissing &&
                l.bytesDiscarded == 0) {
                continue;
            }
            LossSpan span{l.sampleIndex, std::max(l.lastSampleIndex, l.sampleIndex)};
            if (l.measuredOver) {
                span.first = std::min(span.first, l.measuredOver->first);
                span.last = std::max(span.last, l.measuredOver->last);
            }
            lossSpans_.push_back(span);
            // A loss found after records it damaged joined the mean: the mean starts again;
            // the sine fits of such a record are dropped.
            if (averagedCount_ > 0 && span.last >= meanFrom_ && span.first <= meanTo_) {
                averagedCount_ = 0;
            }
            if (fits_ && span.last >= fits_->first && span.first < fits_->end) {
                fits_.reset();
            }
            settledUpTo_ = std::max(settledUpTo_, l.sampleIndex + 1);
            lossJson.push_back(lossToJson(l));
            recentLosses_.push_back(lossJson.back());
            if (recentLosses_.size() > recentLossCount) {
                recentLosses_.erase(recentLosses_.begin());
            }
            lossCount_.fetch_add(1);
        }
        losses.release(r.size());
    }
    // Losses that came faster than the view took them off are counted, though not listed.
    const std::uint64_t dropped = losses.overflowItems();
    lossCount_.fetch_add(dropped - lossesDropped_);
    lossesDropped_ = dropped;
    // Spans no record of the history can reach any more.
    const std::uint64_t oldest = historyFrames_ > historySize_ ? streamFrameAt(historyFrames_) : 0;
    while (!lossSpans_.empty() && lossSpans_.front().last < oldest) {
        lossSpans_.pop_front();
    }
    out["losses"] = lossJson;
    out["recent_losses"] = recentLosses_;
    out["loss_count"] = lossCount_.load();
    // A break in the frames is seen at once, but said only once its size is settled: until
    // then, where it is.
    const std::optional<std::uint64_t> found = tap_.lastLossFound();
    out["loss_being_measured"] = found && tap_.checkingLosses() && *found + 1 > settledUpTo_
                                     ? nlohmann::json{{"sample_index", *found}}
                                     : nlohmann::json(nullptr);
}

std::optional<std::string> LiveView::scope(const ViewSettings& s, std::uint64_t end) const {
    // The oldest frame of the history is left out: a frame being taken may already have
    // overwritten some of its channels.
    const std::uint64_t available = std::min<std::uint64_t>(end, historySize_ - 1);
    const std::uint64_t n = scopeFrames(s.scopeMs, rateHz_);
    if (available < n + 1) {
        return std::nullopt;
    }
    // Frames of the window before the trigger's: its first frame at or past the level.
    const auto pre =
        std::min<std::uint64_t>(n - 1, static_cast<std::uint64_t>(std::llround(
                                           static_cast<double>(n) * s.preTriggerPercent / 100.0)));
    std::uint64_t first = end - n;
    bool triggered = false;
    if (s.triggerChannel && *s.triggerChannel < channels_) {
        const unsigned t = *s.triggerChannel;
        const double level = s.triggerLevel * analyse::codesPerFullScale;
        // The latest crossing whose whole window has been taken.
        const std::uint64_t oldest = end - available + std::max<std::uint64_t>(pre, 1);
        for (std::uint64_t f = end - n + pre; f >= oldest; --f) {
            const double before = sampleAt(t, f - 1);
            const double now = sampleAt(t, f);
            if (s.triggerFalling ? before > level && now <= level
                                 : before < level && now >= level) {
                first = f - pre;
                triggered = true;
                break;
            }
        }
    }
    // Each group of a long window as its lowest and highest sample, in the order they came.
    const std::uint64_t group =
        n <= scopePoints ? 1 : (n + scopePoints / 2 - 1) / (scopePoints / 2);
    std::vector<std::vector<std::int32_t>> traces;
    for (unsigned c = 0; c < channels_; ++c) {
        std::vector<std::int32_t>& trace = traces.emplace_back();
        trace.reserve(group == 1 ? n : scopePoints);
        for (std::uint64_t g = 0; g < n; g += group) {
            if (group == 1) {
                trace.push_back(sampleAt(c, first + g));
                continue;
            }
            std::uint64_t low = g;
            std::uint64_t high = g;
            for (std::uint64_t i = g + 1; i < std::min(g + group, n); ++i) {
                low = sampleAt(c, first + i) < sampleAt(c, first + low) ? i : low;
                high = sampleAt(c, first + i) > sampleAt(c, first + high) ? i : high;
            }
            trace.push_back(sampleAt(c, first + std::min(low, high)));
            trace.push_back(sampleAt(c, first + std::max(low, high)));
        }
    }
    Members members = membersOf({{"first_sample", first},
                                 {"triggered", triggered},
                                 {"samples", n},
                                 {"samples_per_group", group},
                                 {"pre_trigger", pre},
                                 {"scale", 1.0 / analyse::codesPerFullScale}});
    members.emplace("traces", rowsText(traces));
    return objectText(members);
}

// Says why the n frames before `end` cannot be measured, or gives an empty string when they can.
// The caller must make sure that `end` is at least n.
std::string LiveView::whyNotWhole(std::uint64_t end, std::size_t n, bool checking) const {
    const std::uint64_t first = streamFrameAt(end - n);
    const std::uint64_t last = streamFrameAt(end - 1);
    // Unbroken stream numbers differ by exactly n - 1 from first to last; a larger difference
    // means that frames never reached the history.
    if (last - first != n - 1) {
        return "the display fell behind the stream and missed samples of the latest record";
    }
    for (const LossSpan& l : lossSpans_) {
        // Both ranges include their ends: a loss over 100 to 200 spoils a record that starts at
        // 200.
        if (l.first <= last && first <= l.last) {
            return "the latest record spans the loss at sample " + std::to_string(l.first);
        }
    }
    if (checking) {
        return "the stream may have lost data: the check of its byte count against the clock "
               "is still deciding";
    }
    return {};
}

bool LiveView::update() {
    drain();
    ViewSettings s;
    bool reset = false;
    std::function<nlohmann::json()> statusSource;
    {
        const std::lock_guard lock(mutex_);
        s = settings_;
        reset = std::exchange(resetWanted_, false);
        statusSource = statusSource_;
    }
    const std::size_t n = s.fftSize;
    if (!analyser_ || used_.fftSize != n || used_.window != s.window) {
        analyser_ = std::make_unique<analyse::SpectrumAnalyser>(s.window, n);
        reset = true;
        fits_.reset();
    }
    if (reset || used_.averaging != s.averaging) {
        averagedCount_ = 0;
    }
    used_ = s;
    const std::uint64_t end = historyFrames_;

    nlohmann::json out = {{"sequence", latest().sequence + 1},
                          {"status", statusSource ? statusSource() : nlohmann::json::object()}};
    // The pipeline says it may yet report a loss before it hands on the frames after one, and
    // hands on a loss before it stops saying so: read between the samples and the losses, the
    // word covers every sample taken, and every loss it stopped covering is taken.
    const bool checking = tap_.checkingLosses();
    takeLosses(out);

    // Level meters: every sample since the last update (at most the history).
    const std::uint64_t levelFrom = std::max(levelsFrom_, end > maxFftSize ? end - maxFftSize : 0);
    levelsFrom_ = end;
    nlohmann::json levels = nlohmann::json::array();
    for (unsigned c = 0; c < channels_; ++c) {
        double sum = 0;
        std::int64_t peak = 0;
        std::uint64_t clipped = 0;
        for (std::uint64_t f = levelFrom; f < end; ++f) {
            const std::int32_t v = sampleAt(c, f);
            sum += static_cast<double>(v) * v;
            peak = std::max<std::int64_t>(peak, std::abs(static_cast<std::int64_t>(v)));
            clipped += v >= fullScaleCode || v <= lowestCode;
        }
        const auto count = static_cast<double>(end - levelFrom);
        const double meanSquare =
            count > 0 ? sum / count / (analyse::codesPerFullScale * analyse::codesPerFullScale) : 0;
        const double peakFs = static_cast<double>(peak) / analyse::codesPerFullScale;
        levels.push_back({{"channel", c},
                          {"rms_dbfs", orNull(analyse::powerToDbfs(meanSquare))},
                          {"peak_dbfs", orNull(analyse::powerToDbfs(peakFs * peakFs / 2))},
                          {"clipped", clipped}});
    }
    out["levels"] = levels;
    // The parts written as text of their own, beside out's.
    std::optional<std::string> scopeText = scope(s, end);
    std::string figuresText = "null";
    std::optional<std::string> shownSpectrum; // once there is a record to show

    bool analysed = false;
    // The record measured: the latest that a gap would have been seen in by now.
    const std::uint64_t recordEnd = end > lagFrames_ ? end - lagFrames_ : 0;
    if (recordEnd < n) {
        // The first record, or a larger one than the stream has given yet.
        const std::string why =
            "the record of " + std::to_string(n) + " samples is still being taken";
        out["figures_withheld"] = why;
        const std::lock_guard lock(mutex_);
        figures_.reset();
        withheld_ = why;
        spectrum_ = nullptr;
    } else {
        const std::uint64_t end = recordEnd;
        const std::string why = whyNotWhole(end, n, checking);
        std::vector<std::vector<double>> samples(channels_, std::vector<double>(n));
        for (unsigned c = 0; c < channels_; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                samples[c][i] = sampleAt(c, end - n + i) / analyse::codesPerFullScale;
            }
        }
        analyse::SpectrumAnalyser::Workspace workspace;
        std::vector<analyse::ChannelSpectrum> spectra(channels_);
        for (unsigned c = 0; c < channels_; ++c) {
            spectra[c] = analyser_->powerSpectrum(samples[c], workspace);
        }
        nlohmann::json figures;
        if (why.empty()) {
            // A running mean over the last `averaging` spectra (a linear mean until then).
            averagedCount_ = std::min(averagedCount_ + 1, s.averaging);
            if (averagedCount_ == 1) {
                meanFrom_ = streamFrameAt(end - n);
            }
            meanTo_ = streamFrameAt(end - 1);
            const double weight = 1.0 / averagedCount_;
            for (unsigned c = 0; c < channels_; ++c) {
                analyse::ChannelSpectrum& mean = averaged_[c];
                const analyse::ChannelSpectrum& latest = spectra[c];
                if (averagedCount_ == 1 || mean.power.size() != latest.power.size()) {
                    mean = latest;
                } else {
                    for (std::size_t k = 0; k < latest.power.size(); ++k) {
                        mean.power[k] += (latest.power[k] - mean.power[k]) * weight;
                    }
                    mean.dc += (latest.dc - mean.dc) * weight;
                    mean.unusable = latest.unusable;
                }
            }
            analyse::Settings settings;
            settings.sampleRateHz = rateHz_;
            settings.fftSize = n;
            settings.records = averagedCount_;
            settings.window = s.window;
            settings.reference = measure_.reference;
            if (!measure_.fullScaleVolts.empty()) {
                settings.fullScaleVolts = measure_.fullScaleVolts;
                settings.fullScaleFrom = "option";
            }
            analyse::Analysis a;
            a.settings = settings;
            a.binHz = rateHz_ / static_cast<double>(n);
            a.enbwBins = analyser_->window().enbwBins();
            a.lobeHalfWidth = analyser_->window().lobeHalfWidth();
            // The sine fits cost about as much as the rest of an update, more at large FFT
            // sizes: each record is fitted once, when it holds no sample of the last one fitted
            // (every few updates: at the stream's rate whatever the FFT size), and the updates
            // between carry its fits and matching.
            const std::uint64_t recordFirst = streamFrameAt(end - n);
            const bool fitDue = !fits_ || recordFirst >= fits_->end;
            for (unsigned c = 0; c < channels_; ++c) {
                a.channels.push_back(analyse::measureChannel(c, samples[c], averaged_[c], settings,
                                                             analyser_->window()));
                analyse::measureChannelTones(a.channels[c], samples[c], averaged_[c].power,
                                             settings, analyser_->window(), fitDue);
                a.spectra.push_back(averaged_[c].power);
            }
            analyse::measureAcrossChannels(a, samples);
            if (fitDue) {
                Fits f;
                f.first = recordFirst;
                f.end = streamFrameAt(end - 1) + 1;
                for (const analyse::ChannelFigures& c : a.channels) {
                    f.channels.push_back(c.sineFit);
                    std::vector<std::string>& notes = f.notes.emplace_back();
                    std::copy_if(
                        c.notes.begin(), c.notes.end(), std::back_inserter(notes),
                        [](const std::string& note) { return note.starts_with("the sine fit"); });
                }
                f.matching = a.matching;
                fits_ = std::move(f);
            } else {
                carryFits(a);
            }
            // The record's first frame as the stream counts it (a recording's sample numbers).
            const auto firstFrame = static_cast<std::int64_t>(recordFirst);
            analyse::Source source{"live",
                                   "live stream",
                                   "24-bit PCM",
                                   false,
                                   firstFrame,
                                   nullptr,
                                   {"the latest samples of the stream, updated live"}};
            figures = analyse::toJson(a, source);
            // The rate the bench set on the ADC, not one read from a file's header.
            figures["sample_rate_from"] = "stream";
            // Where the record the sine fits and the matching were measured over starts.
            figures["sine_fit_first_frame"] = fits_->first;
        }

        // The spectrum shown: the mean, or the latest record's own when it is not measured
        // (it is what the samples hold; it does not join the mean).
        const std::vector<analyse::ChannelSpectrum>& shown = why.empty() ? averaged_ : spectra;
        auto snapshot = std::make_shared<SpectrumSnapshot>();
        snapshot->sequence = out["sequence"].get<std::uint64_t>();
        snapshot->binHz = rateHz_ / static_cast<double>(n);
        snapshot->enbwBins = analyser_->window().enbwBins();
        snapshot->lobeHalfWidth = analyser_->window().lobeHalfWidth();
        snapshot->averaged = why.empty() ? averagedCount_ : 1U;
        for (unsigned c = 0; c < channels_; ++c) {
            snapshot->power.push_back(shown[c].power);
        }
        // The whole band, from the first bin (a logarithmic axis has no 0 Hz) to half the rate.
        shownSpectrum = spectrumText(*snapshot, 0, rateHz_ / 2).value_or("null");
        {
            const std::lock_guard lock(mutex_);
            spectrum_ = std::move(snapshot);
        }
        if (!figures.is_null()) {
            figuresText = dumpText(figures);
        }
        if (!why.empty()) {
            out["figures_withheld"] = why;
        }
        const std::lock_guard lock(mutex_);
        figures_ = figures.is_null() ? std::nullopt : std::optional<std::string>(figuresText);
        withheld_ = why;
        analysed = why.empty();
    }
    out["settings"] = {{"fft_size", s.fftSize},
                       {"window", analyse::windowName(s.window)},
                       {"averaging", s.averaging},
                       {"trigger_channel", s.triggerChannel ? nlohmann::json(*s.triggerChannel)
                                                            : nlohmann::json(nullptr)}};
    out["settings"].update(scopeSettingsJson(s));
    Members members = membersOf(out);
    members.emplace("figures", std::move(figuresText));
    if (scopeText) {
        members.emplace("scope", std::move(*scopeText));
    }
    if (shownSpectrum) {
        members.emplace("spectrum", std::move(*shownSpectrum));
    }
    auto text = std::make_shared<const std::string>(objectText(members));
    {
        const std::lock_guard lock(mutex_);
        latest_ = Update{latest_.sequence + 1, std::move(text)};
    }
    published_.notify_all();
    return analysed;
}

} // namespace live
