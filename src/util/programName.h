// The program's name as the user typed it, for its usage line and its messages: argv[0]
// without its folders (and without .exe, as Windows runs it), so that a build path never
// shows and a -sim twin names itself.
#pragma once

#include <string>
#include <string_view>

inline std::string programName(const char* argv0, std::string_view fallback) {
    std::string_view name = argv0 != nullptr && argv0[0] != '\0' ? argv0 : fallback;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (name.size() > 4) {
        const std::string_view suffix = name.substr(name.size() - 4);
        if (suffix == ".exe" || suffix == ".EXE" || suffix == ".Exe") {
            name.remove_suffix(4);
        }
    }
    return std::string(name.empty() ? fallback : name);
}
