// How the analyser's outputs write one figure: in the JSON, null where it does not apply; in the
// table, "n/a".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace analyse {

inline nlohmann::json orNull(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

inline std::string cell(const std::optional<double>& v, const char* format = "%.2f") {
    if (!v) {
        return "n/a";
    }
    char text[32];
    if (std::snprintf(text, sizeof text, format, *v) >= static_cast<int>(sizeof text)) {
        // Beyond any figure's range: in exponent form, which fits.
        std::snprintf(text, sizeof text, "%.6g", *v);
    }
    return text;
}

} // namespace analyse
