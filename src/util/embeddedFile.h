// A file built into a program as bytes (cmake/embedFiles.cmake writes the table): served or
// embedded with no file installed beside the program and no network.
#pragma once

#include <span>
#include <string_view>

namespace util {

struct EmbeddedFile {
    const char* name; // the file's name, as served at /NAME
    const char* contentType;
    std::string_view data;
};

// The file of that name in a table; null when there is none.
inline const EmbeddedFile* findFile(std::span<const EmbeddedFile> files, std::string_view name) {
    for (const EmbeddedFile& f : files) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

} // namespace util
