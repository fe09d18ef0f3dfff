// The sine fit's and the channel matching's part of the analyser's table and JSON.
#pragma once

#include "analyse/sineFit.h"

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>

namespace analyse {

// A channel's "sine_fit": null without one.
nlohmann::json sineFitJson(const std::optional<SineFitFigures>& fit);
// The top-level "matching": null without one.
nlohmann::json matchingJson(const std::optional<Matching>& matching);
// The matching as a small block of the table; nothing without one, or with the reference alone.
void printMatching(const std::optional<Matching>& matching, std::ostream& out);

} // namespace analyse
