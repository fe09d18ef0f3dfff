// The full scale of a recording's channels in volts: from --full-scale, or from the sidecar
// the recorder wrote when it was told (fullScaleVolts: a number for every channel, or an object
// of channel numbers).
#pragma once

#include "util/measureOptions.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace analyse {

// Per channel (0 .. channels - 1), the volts `fullScale` gives, 0 where none.
std::vector<double> fullScalePerChannel(const measureOptions::FullScale& fullScale,
                                        unsigned channels);

// The sidecar's fullScaleVolts (full_scale_volts) for a recording of `channels`: empty without
// one, and empty with `warning` set when it is not a plausible full scale (not a number from
// 1e-9 to 1e4 V, or a channel the recording does not hold). A sidecar that gives other
// channels or another length than the recording's (`channels`, `frames`) is another
// recording's: its full scale is not used either (the recording says so already).
std::vector<double> fullScaleFromSidecar(const nlohmann::json& sidecar, unsigned channels,
                                         std::int64_t frames, const std::string& sidecarName,
                                         std::string& warning);

} // namespace analyse
