// The live bench's stream: the module and the ADC set up as the recorder sets them up, one
// stream pipeline for the program's whole run with two sinks, the recording slot (where the
// recorder's own file sink is plugged in for a recording asked for through the API) and the
// sample tap the live view reads.
#pragma once

#include "live/liveView.h"
#include "live/server.h"
#include "pipeline/pipeline.h"
#include "pipeline/sampleTap.h"
#include "record/recorder.h"
#include "util/folder.h"
#include "util/measureOptions.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class AdcBoard;

namespace live {

struct LiveOptions {
    std::uint32_t rateHz = 24414;
    unsigned channels = 8;
    std::filesystem::path recordFolder = ".";
    double maxRecordSeconds = 3600; // the longest recording the API starts
    bool quiet = false;
    bool realtime = true; // the module's reader asks for real-time scheduling and locked buffers
    std::string programName = "adcboard-live"; // for its messages
    // Volts of a full-scale sine (--full-scale): noise in volts, and the recordings' sidecars.
    measureOptions::FullScale fullScale;
    std::optional<unsigned> reference; // the channel the matching measures against
};

class LiveBench final : public BenchControl {
public:
    LiveBench(const LiveOptions& options, std::FILE* messages);
    ~LiveBench() override;

    // Opens the record folder, sets the module and the ADC up; false (with a message) when it
    // cannot.
    bool open();
    double sampleRateHz() const { return rateHz_; }
    LiveView& view() override { return *view_; }

    // Streams until `stop`, or the module fails; a recording in progress is then finished
    // (file, header, sidecar). 0 after `stop`, 1 when the module failed.
    int run(const std::atomic<bool>& stop);

    nlohmann::json status() override;
    std::optional<Refusal> startRecording(const RecordRequest& request) override;
    nlohmann::json stopRecording() override;
    std::string recordingName() override;

private:
    struct Recording;
    class Slot;

    LiveOptions options_;
    std::FILE* messages_;
    files::Folder folder_; // the record folder: its files are created relative to it
    std::unique_ptr<AdcBoard> board_;
    record::RecordingInfo moduleInfo_;
    double rateHz_ = 0;
    std::unique_ptr<pipeline::SampleTap> tap_;
    std::unique_ptr<LiveView> view_;
    std::unique_ptr<Slot> slot_;
    const pipeline::Pipeline* flow_ = nullptr;
    std::atomic<bool> streaming_{false};
    std::string streamError_;
};

} // namespace live
