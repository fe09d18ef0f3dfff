#include "live/bench.h"

#include "adc/adcDevice.h"
#include "analyse/fullScale.h"
#include "board/adcBoard.h"
#include "pipeline/source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#ifndef ADCBOARD_VERSION
#define ADCBOARD_VERSION "0"
#endif

namespace live {

namespace {

// As the recorder: reads of 64 KiB, the pipeline's pieces the same size.
constexpr std::uint32_t chunkBytes = 65536;
constexpr unsigned stopWaitMs = 5000;
// Half a second of the stream for the live view.
constexpr double tapSeconds = 0.5;

const char* formatText(record::FileFormat f) {
    return f == record::FileFormat::Csv ? "csv" : f == record::FileFormat::Rf64 ? "rf64" : "wav";
}

} // namespace

// One recording asked for through the API: the recorder's options, file sink and sidecar data.
struct LiveBench::Recording {
    record::RecordOptions options;
    record::RecordingInfo info;
    std::unique_ptr<pipeline::Sink> sink;
    std::optional<std::uint64_t> wanted;
    std::string name;
    std::string openedAs;         // the sample file's name as the sink opened it
    std::uint64_t firstFrame = 0; // the stream's frame where the file starts
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> losses{0};
    std::uint64_t bytesDiscarded = 0;
    std::atomic<bool> ended{false};
    std::uint64_t endPosition = 0; // stream byte where the file ended
};

// The pipeline's sink for API recordings: the recorder's file sink while one runs, the losses
// handed on at the sample index of the file. It never ends the flow: the stream goes on.
class LiveBench::Slot final : public pipeline::Sink {
public:
    explicit Slot(LiveBench& bench) : bench_(bench) {}

    void start(const pipeline::StreamFormat& format) override { format_ = format; }

    Flow frames(std::uint64_t firstFrame, std::span<const std::int32_t> samples) override {
        if (!active_) {
            const std::lock_guard lock(mutex_);
            if (pending_) {
                active_ = std::move(pending_);
                active_->firstFrame = firstFrame;
                active_->info.startTimeUtc = record::utcNow();
                active_->sink->start(format_);
            }
        }
        frames_.store(firstFrame + samples.size() / format_.channels);
        if (!active_) {
            return Flow::Continue;
        }
        Recording& r = *active_;
        if (!r.ended) {
            if (stopWanted_.load()) {
                end("interrupt");
            } else {
                const std::uint64_t frames = samples.size() / format_.channels;
                const Flow f = r.sink->frames(firstFrame - r.firstFrame, samples);
                const std::uint64_t taken =
                    r.wanted ? std::min(frames, *r.wanted - r.written.load()) : frames;
                r.written.fetch_add(taken);
                if (f == Flow::Done) {
                    end(r.options.seconds ? "seconds" : "samples");
                } else if (f == Flow::Failed) {
                    end("error");
                }
            }
        }
        // A recording that has reached its end waits until every loss inside it is final and
        // handed on: the flow hands losses on after the frames of the same piece, so one piece
        // more.
        if (r.ended && bench_.flow_->position() >=
                           r.endPosition + bench_.flow_->lossesFinalAfter() + chunkBytes) {
            finish();
        }
        return Flow::Continue;
    }

    void loss(const pipeline::LossEvent& e) override {
        if (!active_) {
            return;
        }
        Recording& r = *active_;
        // A gap placed exactly at or before the file's first sample, or at or after its last,
        // is not the recording's; one placed only within a range is when the range reaches
        // into the file.
        const std::uint64_t last = std::max(e.lastSampleIndex, e.sampleIndex);
        if (last <= r.firstFrame ||
            std::max(e.sampleIndex, r.firstFrame) - r.firstFrame >= r.written.load()) {
            return;
        }
        // Both ends in the file's numbers; a range that began before the file starts at its
        // first sample.
        pipeline::LossEvent shifted = e;
        shifted.sampleIndex = std::max(e.sampleIndex, r.firstFrame) - r.firstFrame;
        // A range that reaches past the file's last sample ends there.
        shifted.lastSampleIndex = std::min(last - r.firstFrame, r.written.load() - 1);
        if (e.measuredOver) {
            shifted.measuredOver = pipeline::SampleRange{
                std::max(e.measuredOver->first, r.firstFrame) - r.firstFrame,
                std::min(std::max(e.measuredOver->last, r.firstFrame) - r.firstFrame,
                         r.written.load() - 1)};
        }
        r.sink->loss(shifted);
        // A read that failed and lost nothing is said, not counted (as the recorder does).
        if (e.cause != pipeline::LossCause::ReadError || e.bytesMissing || e.bytesDiscarded > 0) {
            r.losses.fetch_add(1);
        }
        r.bytesDiscarded += e.bytesDiscarded;
    }

    void drain() override {
        if (active_) {
            if (!active_->ended) {
                end(bench_.streamError_.empty() ? "interrupt" : "error");
            }
            finish();
        }
        const std::lock_guard lock(mutex_);
        pending_.reset();
        busy_ = false;
        closed_ = true;
        done_.notify_all();
    }

    // ---- API threads ----
    // One recording at a time: the name is reserved before its file is created.
    std::optional<std::string> reserve(const std::string& name,
                                       std::optional<std::uint64_t> wanted) {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return std::string("the stream has ended");
        }
        if (busy_) {
            return "a recording is in progress (\"" + busyName_ + "\"); stop it first";
        }
        busy_ = true;
        busyName_ = name;
        wanted_ = wanted;
        return std::nullopt;
    }
    void cancel() {
        const std::lock_guard lock(mutex_);
        busy_ = false;
        busyName_.clear();
    }
    void offer(std::unique_ptr<Recording> r) {
        const std::lock_guard lock(mutex_);
        pending_ = std::move(r);
    }
    std::uint64_t framesSoFar() const { return frames_.load(); }

    nlohmann::json stop() {
        std::unique_lock lock(mutex_);
        if (!busy_) {
            return nullptr;
        }
        const std::uint64_t generation = generation_;
        stopWanted_.store(true);
        done_.wait_for(lock, std::chrono::milliseconds(stopWaitMs),
                       [&] { return generation_ != generation || closed_; });
        if (generation_ != generation) {
            return last_;
        }
        // Asked, but it ends only with the next samples, and none came meanwhile (a stalled
        // stream): it still stands, and it ends when they come.
        return busy_ ? nlohmann::json{{"stopping", true}, {"output", busyName_}}
                     : nlohmann::json(nullptr);
    }

    std::string name() {
        const std::lock_guard lock(mutex_);
        return busy_ ? busyName_ : std::string();
    }

    nlohmann::json status() {
        const std::lock_guard lock(mutex_);
        nlohmann::json s = {{"state", "idle"}};
        const Recording* r = active_ ? active_.get() : pending_.get();
        if (busy_ && r != nullptr) {
            s = {{"state", !active_         ? "starting"
                           : active_->ended ? "finishing"
                                            : "recording"},
                 {"output", busyName_},
                 {"samples_written", r->written.load()},
                 {"samples_wanted", wanted_ ? nlohmann::json(*wanted_) : nlohmann::json(nullptr)},
                 {"losses", r->losses.load()}};
        }
        if (!last_.is_null()) {
            s["last"] = last_;
        }
        return s;
    }

private:
    void end(const std::string& endedBy) {
        Recording& r = *active_;
        r.ended = true;
        if (r.info.endedBy.empty() || endedBy == "error") {
            r.info.endedBy = endedBy;
        }
        r.endPosition = bench_.flow_->position();
    }

    // Files closed, sidecar written: the recording is over.
    void finish() {
        Recording& r = *active_;
        r.sink->drain();
        if (r.info.endedBy == "error" && r.info.error.empty()) {
            r.info.error = bench_.streamError_;
        }
        if (const std::size_t at = r.info.error.find(r.openedAs); at != std::string::npos) {
            r.info.error.replace(at, r.openedAs.size(), r.info.output);
        }
        r.info.leadingBytesSkipped = 0; // the file starts on a frame of a running stream
        // The stream's bytes the file covers: its frames and what its losses threw away.
        r.info.bytesReceived = r.info.samplesWritten * pipeline::bytesPerFrame + r.bytesDiscarded;
        std::string sidecarError;
        const bool sidecar =
            bench_.folder_.replaceWith(r.name + ".json", record::sidecarJson(r.info), sidecarError);
        nlohmann::json outcome = {{"output", r.name},
                                  {"sidecar", r.name + ".json"},
                                  {"format", r.info.format},
                                  {"samples_written", r.info.samplesWritten},
                                  {"losses", r.info.losses.size()},
                                  {"ended_by", r.info.endedBy}};
        if (!r.info.error.empty() || !sidecar) {
            outcome["error"] = !r.info.error.empty() ? r.info.error : sidecarError;
        }
        if (!bench_.options_.quiet) {
            std::fprintf(bench_.messages_,
                         "%s: %llu samples per channel written to %s, %zu loss events\n",
                         bench_.options_.programName.c_str(),
                         static_cast<unsigned long long>(r.info.samplesWritten),
                         r.info.output.c_str(), r.info.losses.size());
        }
        const std::lock_guard lock(mutex_);
        last_ = outcome;
        active_.reset();
        stopWanted_.store(false);
        busy_ = false;
        busyName_.clear();
        ++generation_;
        done_.notify_all();
    }

    LiveBench& bench_;
    pipeline::StreamFormat format_;
    std::unique_ptr<Recording> active_; // the pipeline thread's

    std::mutex mutex_; // guards what follows, and active_ being set or reset
    std::condition_variable done_;
    std::unique_ptr<Recording> pending_;
    bool busy_ = false;
    bool closed_ = false;
    std::string busyName_;
    std::optional<std::uint64_t> wanted_;
    std::uint64_t generation_ = 0;
    nlohmann::json last_;
    std::atomic<bool> stopWanted_{false};
    std::atomic<std::uint64_t> frames_{0};
};

LiveBench::LiveBench(const LiveOptions& options, std::FILE* messages)
    : options_(options), messages_(messages) {}

LiveBench::~LiveBench() = default;

bool LiveBench::open() {
    if (const std::string why = folder_.open(options_.recordFolder); !why.empty()) {
        std::fprintf(messages_, "%s: cannot open the record folder %s: %s\n",
                     options_.programName.c_str(), options_.recordFolder.string().c_str(),
                     why.c_str());
        return false;
    }
    board_ = std::make_unique<AdcBoard>();
    record::RecordOptions o;
    o.programName = options_.programName;
    o.rateHz = options_.rateHz;
    o.channels = options_.channels;
    if (!record::setUpModule(*board_, o, moduleInfo_, messages_)) {
        return false;
    }
    moduleInfo_.moduleDescription = moduleDescription;
    rateHz_ = registerOneSampleRateHz(board_->adc.crystalFrequency, moduleInfo_.register1);
    const auto tapFrames = static_cast<std::size_t>(rateHz_ * tapSeconds);
    tap_ = std::make_unique<pipeline::SampleTap>(options_.channels, tapFrames);
    MeasureOptions measure;
    if (!options_.fullScale.empty()) {
        measure.fullScaleVolts =
            analyse::fullScalePerChannel(options_.fullScale, options_.channels);
    }
    measure.reference = options_.reference;
    view_ = std::make_unique<LiveView>(rateHz_, options_.channels, *tap_, 10, figuresLagMs,
                                       std::move(measure));
    view_->setStatusSource([this] { return status(); });
    slot_ = std::make_unique<Slot>(*this);
    return true;
}

int LiveBench::run(const std::atomic<bool>& stop) {
    pipeline::SourceSettings settings;
    settings.byteRateHz = rateHz_ * pipeline::bytesPerFrame;
    settings.readBlockBytes = chunkBytes;
    settings.realtime = options_.realtime;
    settings.messages = messages_;
    settings.programName = options_.programName;
    pipeline::ModuleSource source(board_->usb.ftHandle, settings);
    pipeline::Pipeline flow({options_.channels, rateHz_}, chunkBytes);
    flow.addSink(*slot_);
    flow.addSink(*tap_);
    flow_ = &flow;
    flow.start();
    view_->start();
    source.start(stop);
    streaming_.store(true);
    const pipeline::Pipeline::End end = flow.flow(source, stop);
    source.consumerDone();
    source.join();
    if (end != pipeline::Pipeline::End::Stopped) {
        if (source.timedOutWithNoData()) {
            streamError_ = "no data from the ADC within the read time-out: is the ADC board "
                           "connected and powered?";
        } else if (source.failedStatus() != FT_OK) {
            streamError_ = "reading from the module failed (status " +
                           std::to_string(source.failedStatus()) + "); was it unplugged?";
        } else if (!stop.load()) {
            streamError_ = "the stream ended";
        }
    }
    flow.drain(source);
    streaming_.store(false);
    view_->stop();
    flow_ = nullptr;
    board_.reset();
    if (!streamError_.empty()) {
        std::fprintf(messages_, "%s: %s\n", options_.programName.c_str(), streamError_.c_str());
        return 1;
    }
    return 0;
}

nlohmann::json LiveBench::status() {
    return {
        {"rate_hz", rateHz_},
        {"channels", options_.channels},
        {"samples", slot_ ? slot_->framesSoFar() : 0},
        {"losses", view_ ? view_->lossCount() : 0},
        {"display_dropped_samples", tap_ ? tap_->samples().overflowItems() / options_.channels : 0},
        {"streaming", streaming_.load()},
        // No new samples for this long: above a few hundred ms the stream has stalled.
        {"quiet_ms", view_ ? view_->quietMs() : 0},
        {"module",
         {{"description", moduleInfo_.moduleDescription}, {"serial", moduleInfo_.moduleSerial}}},
        {"recording", slot_ ? slot_->status() : nlohmann::json(nullptr)}};
}

std::optional<Refusal> LiveBench::startRecording(const RecordRequest& request) {
    auto r = std::make_unique<Recording>();
    r->name = request.name;
    r->options.format = request.format;
    r->options.seconds = request.seconds;
    r->options.samples = request.samples;
    r->options.rateHz = options_.rateHz;
    r->options.channels = options_.channels;
    r->options.quiet = options_.quiet;
    r->options.programName = options_.programName;
    const auto limit = static_cast<std::uint64_t>(std::floor(options_.maxRecordSeconds * rateHz_));
    r->wanted = request.samples;
    if (request.seconds) {
        r->wanted = static_cast<std::uint64_t>(std::floor(*request.seconds * rateHz_));
        if (*r->wanted == 0) {
            return Refusal{400, "\"seconds\" is shorter than one sample"};
        }
    }
    if (r->wanted && *r->wanted > limit) {
        std::ostringstream seconds;
        seconds << options_.maxRecordSeconds;
        return Refusal{400, "a recording through the API is at most " + seconds.str() +
                                " s long (" + std::to_string(limit) +
                                " samples; the program's --max-record-seconds)"};
    }
    if (!r->wanted) {
        // Until stopped, or the longest a recording may be.
        r->options.seconds = options_.maxRecordSeconds;
        r->wanted = limit;
    }
    // A full disk would end this recording and every other writer's too.
    const std::uint64_t frameBytes = request.format == record::FileFormat::Csv
                                         ? 13 + 9 * std::uint64_t{options_.channels}
                                         : 3 * std::uint64_t{options_.channels};
    const std::uint64_t needed = *r->wanted * frameBytes + (1u << 20);
    std::string spaceError;
    const std::optional<std::uint64_t> freeBytes = folder_.freeBytes(spaceError);
    if (!freeBytes) {
        return Refusal{500, "cannot tell the record folder's free space: " + spaceError};
    }
    const std::uint64_t free = *freeBytes;
    if (needed > free) {
        return Refusal{507, "the record folder has " + std::to_string(free >> 20) +
                                " MiB free; this recording needs " + std::to_string(needed >> 20) +
                                " MiB: ask for a shorter one or free some space"};
    }
    record::RecordingInfo& info = r->info;
    info = moduleInfo_;
    info.tool = "adcboard-live";
    info.toolVersion = ADCBOARD_VERSION;
    info.output = request.path.string();
    info.channels = options_.channels;
    info.fullScale = options_.fullScale;
    info.sampleRateHz = rateHz_;
    info.headerRateHz = static_cast<std::uint32_t>(std::lround(rateHz_));
    info.format = formatText(request.format);
    info.endedBy.clear();
    info.error.clear();
    info.losses.clear();
    if (auto busy = slot_->reserve(request.name, r->wanted)) {
        return Refusal{streaming_.load() ? 409 : 503, *busy};
    }
    const std::string sidecar = request.name + ".json";
    std::string error;
    if (request.overwrite && (!folder_.removeForOverwrite(request.name, error) ||
                              !folder_.removeForOverwrite(sidecar, error))) {
        slot_->cancel();
        return Refusal{409, error};
    }
    // The sample file, and the sidecar's name taken now (it is written at the end, beside it).
    const int file = folder_.createNew(request.name);
    const int reserved = file < 0 ? -1 : folder_.createNew(sidecar);
    if (file < 0 || reserved < 0) {
        error = "cannot create \"" + (file < 0 ? request.name : sidecar) +
                "\" in the record folder: " + std::strerror(errno);
        if (file >= 0) {
            files::Folder::closeFile(file);
            folder_.remove(request.name);
        }
        slot_->cancel();
        return Refusal{409, error};
    }
    files::Folder::closeFile(reserved);
    // The recorder's file sink opens the file just created, by its descriptor's name where
    // there is one: the same file whatever the folder's name for it becomes.
    r->openedAs = folder_.reopenName(file, request.name);
    r->options.output = r->openedAs;
    r->sink = record::openFileSink(r->options, messages_, info, r->wanted);
    files::Folder::closeFile(file);
    if (!r->sink) {
        folder_.remove(request.name);
        folder_.remove(sidecar);
        slot_->cancel();
        return Refusal{409,
                       "cannot open \"" + request.name + "\" for writing (" + info.error + ")"};
    }
    if (!options_.quiet) {
        std::fprintf(messages_, "%s: recording %u channels at %.4f Hz to %s\n",
                     options_.programName.c_str(), options_.channels, rateHz_, info.output.c_str());
    }
    // Options and info live in the recording: the sink keeps references to them.
    slot_->offer(std::move(r));
    return std::nullopt;
}

nlohmann::json LiveBench::stopRecording() {
    return slot_->stop();
}

std::string LiveBench::recordingName() {
    return slot_->name();
}

} // namespace live
