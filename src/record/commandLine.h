// The recorder's command line (CLI11).
#pragma once

#include "record/recorder.h"

#include <iosfwd>
#include <optional>
#include <string>

namespace record {

struct CommandLine {
    RecordOptions options;
    bool list = false; // --list: show the attached modules instead of recording
};

// Parses argv. Returns the command line, or nothing with `exitStatus` set: 0 after --help or
// --version (printed on `out`), exitUsage after an error (explained on `err`).
std::optional<CommandLine> parseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                            std::ostream& err, int& exitStatus);

} // namespace record
