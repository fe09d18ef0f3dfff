// File names as the programs hold them: UTF-8 text, whatever the system. On Linux a name is its
// bytes and these are no-ops. On Windows a name is UTF-16: a std::filesystem::path made from a
// plain std::string would be read in the process's code page (a name with µ or ß outside it
// becomes another file, or fails), so every name goes through these to reach the disk, and a
// path comes back through them as UTF-8.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace utf8 {

// The path a UTF-8 name stands for.
inline std::filesystem::path path(std::string_view name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// A path as UTF-8 text, for messages, the sidecar and the names built from it.
inline std::string name(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

// std::fopen for a UTF-8 name (through _wfopen on Windows).
inline std::FILE* openFile(const std::string& name, const char* mode) {
#if defined(_WIN32)
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(path(name).c_str(), wideMode.c_str());
#else
    return std::fopen(name.c_str(), mode);
#endif
}

} // namespace utf8
