// What the analyser hands out: a table on the terminal, a JSON document, an HTML page.
#pragma once

#include "analyse/figures.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace analyse {

// Where the analysed samples came from.
struct Source {
    std::string file;
    std::string container;    // "WAV", "RF64", ...
    std::string sampleFormat; // "24-bit PCM", ...
    bool rateFromSidecar = false;
    std::int64_t firstFrame = 0;
    nlohmann::json sidecar;         // null without one
    std::vector<std::string> notes; // what the reader of the figures must know about the input
};

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD: a file name on
// Linux may be any bytes, a JSON document or an HTML page may not.
std::string validUtf8(const std::string& text);

void printTable(const Analysis& analysis, const Source& source, std::ostream& out);
// Where the sample rate came from, in words: "--sample-rate", "sidecar" or "WAV header".
const char* rateOrigin(const Settings& settings, const Source& source);

// Per channel: channel, dc_dbfs, rms_dbfs, peak_dbfs, fundamental_hz, fundamental_dbfs, snr_db,
// thd_db, thdn_db, sinad_db, sfdr_db, enob_bits, noise_dbfs, and more; figures that do not apply
// are null. crosstalk_db[from][to], null where not measured.
nlohmann::json toJson(const Analysis& analysis, const Source& source);

// One self-contained page: inline SVG plots, no scripts, no external resources. `samples` are
// the analysed samples of each channel, for the time-domain plot and the histogram.
void writeHtml(const Analysis& analysis, const Source& source,
               const std::vector<std::vector<double>>& samples, std::ostream& out);

} // namespace analyse
