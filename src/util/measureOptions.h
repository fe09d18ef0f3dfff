// The text of two options the recorder and the analyser share: a full scale in volts ("VOLTS",
// one value for every channel, or "CH:VOLTS,CH:VOLTS,...") and a frequency band ("LO:HI" in
// hertz). Header-only and without dependencies, so that the recorder links nothing new.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace measureOptions {

// A full scale (the peak voltage of a 0 dBFS sine) outside these is a typing error or a
// sidecar that holds something else: no converter input spans a nanovolt or ten kilovolts.
constexpr double minFullScaleVolts = 1e-9;
constexpr double maxFullScaleVolts = 1e4;
// Channel numbers the syntax takes; the program checks them against its channels.
constexpr unsigned maxChannelNumber = 999;

// A finite decimal number: digits, a point, an exponent, a sign. Refuses what strtod would
// take besides (leading spaces, hexadecimal, "inf", "nan") and numbers beyond a double.
inline std::optional<double> decimal(std::string_view text) {
    if (text.empty() || text.size() > 64 ||
        text.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

struct FullScale {
    std::optional<double> every;                       // one value for every channel
    std::vector<std::pair<unsigned, double>> channels; // CH:VOLTS entries, as given
    bool empty() const { return !every && channels.empty(); }
    // The volts of `channel`, when known.
    std::optional<double> of(unsigned channel) const {
        for (const auto& [c, v] : channels) {
            if (c == channel) {
                return v;
            }
        }
        return every;
    }
    // The highest channel named (none for one value for every channel).
    std::optional<unsigned> highestChannel() const {
        std::optional<unsigned> top;
        for (const auto& entry : channels) {
            top = top ? std::max(*top, entry.first) : entry.first;
        }
        return top;
    }
};

inline bool plausibleVolts(double v) {
    return v >= minFullScaleVolts && v <= maxFullScaleVolts; // false for NaN
}

// "2.5" or "0:2.5,3:10". Nothing, with `error` saying what is wrong, for anything else.
inline std::optional<FullScale> parseFullScale(std::string_view text, std::string& error) {
    const std::string range = "a number of volts from 1e-09 to 10000";
    FullScale fs;
    if (text.find(':') == std::string_view::npos) {
        const auto v = decimal(text);
        if (!v || !plausibleVolts(*v)) {
            error = "give the peak voltage of a full-scale sine, " + range +
                    ", or CH:VOLTS entries separated by commas (0:2.5,1:10): " + std::string(text);
            return std::nullopt;
        }
        fs.every = *v;
        return fs;
    }
    std::string_view rest = text;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        const std::size_t colon = entry.find(':');
        const std::string_view channel = entry.substr(0, colon);
        const bool digits = !channel.empty() && channel.size() <= 3 &&
                            channel.find_first_not_of("0123456789") == std::string_view::npos;
        if (colon == std::string_view::npos || !digits) {
            error = "each entry is CH:VOLTS, a channel number and its volts (0:2.5,1:10), and "
                    "one value alone stands for every channel: " +
                    std::string(entry.empty() ? text : entry);
            return std::nullopt;
        }
        const auto c = static_cast<unsigned>(std::stoul(std::string(channel)));
        const auto v = decimal(entry.substr(colon + 1));
        if (!v || !plausibleVolts(*v)) {
            error = "channel " + std::to_string(c) + ": give " + range + ": " + std::string(entry);
            return std::nullopt;
        }
        if (fs.of(c)) {
            error = "channel " + std::to_string(c) + " is named twice: " + std::string(text);
            return std::nullopt;
        }
        fs.channels.emplace_back(c, *v);
        if (comma == std::string_view::npos) {
            break;
        }
        rest = rest.substr(comma + 1);
    }
    return fs;
}

struct Band {
    double loHz = 0;
    double hiHz = 0;
};

// "LO:HI" in hertz, 0 <= LO < HI; whether HI lies within half the sample rate is for the caller
// to check once the rate is known.
inline std::optional<Band> parseBand(std::string_view text, std::string& error) {
    const std::size_t colon = text.find(':');
    const auto lo = colon == std::string_view::npos ? std::nullopt : decimal(text.substr(0, colon));
    const auto hi =
        colon == std::string_view::npos ? std::nullopt : decimal(text.substr(colon + 1));
    if (!lo || !hi) {
        error =
            "give the band as LO:HI in hertz, two finite numbers (20:20000): " + std::string(text);
        return std::nullopt;
    }
    if (*lo < 0 || !(*lo < *hi)) {
        error = "the band's low edge must be 0 Hz or more and below its high edge (20:20000): " +
                std::string(text);
        return std::nullopt;
    }
    return Band{*lo, *hi};
}

} // namespace measureOptions
