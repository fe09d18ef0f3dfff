// The transfer function between channels as the analyser hands it out: its block of the JSON
// document and its summary in the table.
#pragma once

#include "analyse/transfer.h"

#include <nlohmann/json.hpp>

#include <iosfwd>

namespace analyse {

// {"reference", "segment_size", "segments", "overlap", "window", "coherence_above", "notes",
//  "channels": [{"channel", "frequency_hz": [...], "gain_db": [...], "phase_deg": [...],
//  "coherence": [...], and the summary}]}; figures that cannot be formed are null.
nlohmann::json transferToJson(const TransferFunction& transfer);

// The summary per channel, and the notes.
void printTransfer(const TransferFunction& transfer, double sampleRateHz, std::ostream& out);

} // namespace analyse
