// The JSON file beside a recording (capture.wav.json): what the sample file's header cannot
// hold, such as the exact sample rate, the ADC's register 1, where data was lost, and the
// module it came from.
#pragma once

#include "pipeline/losses.h"
#include "util/measureOptions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace record {

// The recorder speaks of losses in the stream pipeline's terms.
using pipeline::bytesPerFrame;
using pipeline::causeName;
using pipeline::LossCause;
using pipeline::LossEvent;

struct RecordingInfo {
    std::string tool;
    std::string toolVersion;
    std::string output;
    std::string format;             // "wav", "rf64" (also a WAV that became RF64) or "csv"
    std::string rawOutput;          // empty: none
    double sampleRateHz = 0;        // exact: the stream's byte rate / 64
    std::uint32_t headerRateHz = 0; // the whole number in the WAV header
    std::uint8_t register1 = 0;
    unsigned channels = 0;
    std::string startTimeUtc; // ISO 8601
    std::uint64_t samplesWritten = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t leadingBytesSkipped = 0;
    std::uint64_t hostRingOverflowBytes = 0;
    std::string moduleSerial;
    std::string moduleDescription;
    std::string endedBy; // "samples", "seconds", "interrupt", "error"
    std::string error;   // empty unless endedBy is "error"
    std::vector<LossEvent> losses;
    measureOptions::FullScale fullScale; // volts of a full-scale sine, when the user gave them
};

// The sidecar's text (pretty-printed JSON with a final newline).
std::string sidecarJson(const RecordingInfo& info);
// Writes it to `path`, beside it first and then renamed into place; false, with `error` set
// ("the sidecar PATH was not written: REASON"), when it cannot be written, leaving whatever
// `path` held before as it was.
bool writeSidecar(const std::string& path, const RecordingInfo& info, std::string& error);
// The current time in UTC, e.g. 2026-12-14T08:21:06.123Z.
std::string utcNow();

} // namespace record
