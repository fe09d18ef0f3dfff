/*
 * Turns what is known about a recording's full scale into one voltage per channel, where 0 means
 * not known. One function asks the command-line option channel by channel. The other reads the
 * recorder's JSON sidecar, first checking that it describes this recording, then accepting one
 * number for the whole recording or an object keyed by channel number. An empty result without a
 * warning means there was nothing to use; a value that cannot be used also sets the warning, and
 * is dropped whole rather than in part.
 */
#include "analyse/fullScale.h"

#include <cmath>

namespace analyse {

std::vector<double> fullScalePerChannel(const measureOptions::FullScale& fullScale,
                                        unsigned channels) {
    std::vector<double> volts(channels, 0.0);
    for (unsigned c = 0; c < channels; ++c) {
        volts[c] = fullScale.of(c).value_or(0.0);
    }
    return volts;
}

std::vector<double> fullScaleFromSidecar(const nlohmann::json& sidecar, unsigned channels,
                                         std::int64_t frames, const std::string& sidecarName,
                                         std::string& warning) {
    if (!sidecar.is_object()) {
        return {};
    }
    // An absent key is no disagreement, so a sidecar without these counts still qualifies. A key
    // that is present but not a number counts as one.
    const auto differs = [&](const char* key, std::int64_t actual) {
        const auto at = sidecar.find(key);
        return at != sidecar.end() &&
               !(at->is_number() && at->get<double>() == static_cast<double>(actual));
    };
    if (differs("channels", channels) || differs("samplesWritten", frames)) {
        return {};
    }
    auto it = sidecar.find("fullScaleVolts");
    if (it == sidecar.end()) {
        it = sidecar.find("full_scale_volts");
    }
    if (it == sidecar.end() || it->is_null()) {
        return {};
    }
    const nlohmann::json& v = *it;
    const auto refuse = [&](const std::string& why) {
        warning = sidecarName + " gives a full scale (fullScaleVolts) of " +
                  v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ", " + why +
                  ": it is not used, and the noise is given in volts only where --full-scale "
                  "gives them";
        return std::vector<double>{};
    };
    const auto plausible = [](const nlohmann::json& x) {
        return x.is_number() && measureOptions::plausibleVolts(x.get<double>());
    };
    const std::string range = "not a number of volts from 1e-09 to 10000";
    if (v.is_number()) {
        if (!plausible(v)) {
            return refuse(range);
        }
        return std::vector<double>(channels, v.get<double>());
    }
    if (!v.is_object()) {
        return refuse("neither a number nor an object of channels");
    }
    std::vector<double> volts(channels, 0.0);
    for (const auto& item : v.items()) {
        const std::string& key = item.key();
        // At most three digits, tested before std::stoul runs, so the conversion can neither throw
        // nor overflow.
        const bool digits = !key.empty() && key.size() <= 3 &&
                            key.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoul(key) >= channels) {
            return refuse("which names channel \"" + key + "\", one the recording (channels 0 to " +
                          std::to_string(channels - 1) + ") does not hold");
        }
        if (!plausible(item.value())) {
            return refuse("whose channel " + key + " is " + range);
        }
        // Zero marks a channel not yet given, which works because a plausible voltage is above
        // zero.
        if (volts[std::stoul(key)] > 0) {
            // "0" and "00": which of the two is the channel's cannot be known.
            return refuse("which names channel " + std::to_string(std::stoul(key)) + " twice");
        }
        volts[std::stoul(key)] = item.value().get<double>();
    }
    return volts;
}

} // namespace analyse
