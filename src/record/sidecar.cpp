#include "record/sidecar.h"

#include "util/files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace record {

std::string sidecarJson(const RecordingInfo& info) {
    nlohmann::ordered_json j;
    j["tool"] = info.tool;
    j["toolVersion"] = info.toolVersion;
    j["output"] = info.output;
    j["format"] = info.format;
    j["rawOutput"] =
        info.rawOutput.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(info.rawOutput);
    j["sampleRateHz"] = info.sampleRateHz;
    j["headerSampleRateHz"] = info.headerRateHz;
    j["register1"] = info.register1;
    j["channels"] = info.channels;
    j["startTimeUtc"] = info.startTimeUtc;
    j["samplesWritten"] = info.samplesWritten;
    j["durationSeconds"] =
        info.sampleRateHz > 0 ? static_cast<double>(info.samplesWritten) / info.sampleRateHz : 0.0;
    j["bytesReceived"] = info.bytesReceived;
    j["leadingBytesSkipped"] = info.leadingBytesSkipped;
    j["hostRingOverflowBytes"] = info.hostRingOverflowBytes;
    j["moduleDescription"] = info.moduleDescription;
    j["moduleSerial"] = info.moduleSerial;
    // A number for every channel, or an object of the channels given ("0": 2.5).
    if (info.fullScale.every) {
        j["fullScaleVolts"] = *info.fullScale.every;
    } else if (!info.fullScale.channels.empty()) {
        nlohmann::ordered_json volts = nlohmann::ordered_json::object();
        for (const auto& [channel, v] : info.fullScale.channels) {
            volts[std::to_string(channel)] = v;
        }
        j["fullScaleVolts"] = std::move(volts);
    }
    j["endedBy"] = info.endedBy;
    if (!info.error.empty()) {
        j["error"] = info.error;
    }
    auto losses = nlohmann::ordered_json::array();
    // In the file's order, whatever order they were settled in.
    std::vector<LossEvent> inOrder = info.losses;
    std::stable_sort(inOrder.begin(), inOrder.end(), [](const LossEvent& a, const LossEvent& b) {
        return a.sampleIndex < b.sampleIndex;
    });
    for (const LossEvent& e : inOrder) {
        nlohmann::ordered_json l;
        l["sampleIndex"] = e.sampleIndex;
        l["sampleIndexLast"] = std::max(e.sampleIndex, e.lastSampleIndex);
        if (e.cause == LossCause::TimeDeficit) {
            // The gap lies somewhere in this range; had it begun inside a frame, the frame cutter
            // joined the start of one frame to the end of another there, and that one frame
            // holds samples that are not the ADC's.
            l["uncertainFrames"] = {e.sampleIndex, std::max(e.sampleIndex, e.lastSampleIndex)};
        } else if (e.measuredOver) {
            // A break in a step of the clock: whole frames may be missing anywhere in the step's
            // range besides the break (the bytes missing are the step's), and may have joined
            // one frame from two there.
            l["uncertainFrames"] = {e.measuredOver->first, e.measuredOver->last};
        }
        l["streamPosition"] = e.streamPosition;
        l["bytesDiscarded"] = e.bytesDiscarded;
        l["bytesMissing"] =
            e.bytesMissing ? nlohmann::ordered_json(*e.bytesMissing) : nlohmann::ordered_json();
        if (e.bytesMissingShared) {
            // Breaks the clock saw as one gap: what they lost together, not how it splits.
            l["bytesMissingShared"] = {{"bytes", *e.bytesMissingShared}, {"events", e.sharedBy}};
        }
        l["cause"] = causeName(e.cause);
        if (e.cause == LossCause::ReadError) {
            l["status"] = e.status;
        }
        losses.push_back(std::move(l));
    }
    j["losses"] = std::move(losses);
    // A file name need not be UTF-8 (Linux names are bytes): a byte that is not UTF-8 is
    // written as U+FFFD rather than failing the sidecar.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool writeSidecar(const std::string& path, const RecordingInfo& info, std::string& error) {
    // Written beside and renamed into place: a full disk or a vanished folder leaves no
    // truncated or empty sidecar for the analyser to misread, and an earlier one as it was.
    std::string why;
    if (!files::writeBesideAndRename(path, sidecarJson(info), why)) {
        error = "the sidecar " + path + " was not written: " + why;
        return false;
    }
    return true;
}

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch() %
                                                                          std::chrono::seconds(1))
                        .count();
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms));
    return text;
}

} // namespace record
