// The live view's figures and spectra come as JSON text, none while there are none: parsed for
// the tests' checks, null for none.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

inline nlohmann::json parsedOrNull(const std::optional<std::string>& text) {
    return text ? nlohmann::json::parse(*text) : nlohmann::json(nullptr);
}
