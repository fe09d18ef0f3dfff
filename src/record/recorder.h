// A continuous recording of the ADC's channels: the module set up as the fixed run sets it up
// (reusing its device, pins and control-port write), then a reader thread that keeps the module
// drained with large reads and a writer (the calling thread) that cuts the stream into frames,
// decodes them and writes the sample file, accounting for every byte that went missing.
#pragma once

#include "pipeline/losses.h"
#include "pipeline/pipeline.h"
#include "record/sampleFile.h"
#include "record/sidecar.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AdcBoard;

namespace record {

// Exit statuses of the recorder.
inline constexpr int exitComplete = 0;     // recorded to the end, nothing lost
inline constexpr int exitDeviceOrFile = 1; // module, ADC or file error: see the message
inline constexpr int exitUsage = 2;        // bad command line
inline constexpr int exitDataLost = 3;     // recorded to the end, but data was lost (see sidecar)

struct RecordOptions {
    std::string output;
    FileFormat format = FileFormat::Wav;
    std::optional<double> seconds;        // neither: until stopped
    std::optional<std::uint64_t> samples; //
    std::uint32_t rateHz = 24414;
    unsigned channels = 8;
    std::string raw; // also keep the raw byte stream here; empty: no
    bool quiet = false;
    bool realtime = true;  // the reader asks for real-time scheduling and locked buffers
    bool progress = false; // a status line on `messages`, updated in place
    std::uint64_t rf64Threshold = SampleFile::defaultRf64Threshold;
    std::string programName = "adcboard-record"; // as typed: the messages begin with it
    // The peak voltage of a full-scale sine per channel (--full-scale), for the sidecar.
    measureOptions::FullScale fullScale;
};

struct RecordOutcome {
    int exitStatus = exitComplete;
    std::uint64_t samplesWritten = 0;
    std::vector<pipeline::LossEvent> losses;
    std::string sidecarPath;
};

// Records until the wanted length, a failure, or `stop` becoming true (set by the SIGINT,
// SIGTERM and SIGHUP handler). Every output is checked before the module is opened: two
// outputs that are one file are a usage error (exitUsage), one that cannot be written a file
// error (tried by creating it, and removed again when it was new). Messages go to `messages`,
// each under `options.programName`; the shared board code prints its progress lines
// on standard output.
RecordOutcome recordToFile(const RecordOptions& options, const std::atomic<bool>& stop,
                           std::FILE* messages);

// The sidecar's path for an output file.
std::string sidecarPathFor(const std::string& output);

// For programs that run the stream pipeline themselves (the live bench). The module and the
// ADC set up as for a recording (false, with a message, when that fails); the recording's
// file sink, opened (empty, with info.error set, when the file cannot be created). `options`
// and `info` must outlive the sink; its drain() closes the file and fills info's samples and
// format. The sidecar is written with writeSidecar().
bool setUpModule(AdcBoard& board, const RecordOptions& options, RecordingInfo& info,
                 std::FILE* messages);
std::unique_ptr<pipeline::Sink> openFileSink(const RecordOptions& options, std::FILE* messages,
                                             RecordingInfo& info,
                                             std::optional<std::uint64_t> wanted);

} // namespace record
