// The intermodulation figures as the analyser hands them out: a JSON block per channel and a
// compact block of the terminal's table.
#pragma once

#include "analyse/figures.h"

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>

namespace analyse {

// {"kind": "smpte" | "ccif" | null, "f1_hz", "f2_hz", "f1_dbfs", "f2_dbfs", and for a test's
// shape "products" with the combined figures}; null for a single tone.
nlohmann::json imdToJson(const std::optional<Intermodulation>& imd);

// One line per channel with two tones, and one of its products; nothing when there is none.
void printImdTable(const Analysis& analysis, std::ostream& out);

} // namespace analyse
