// The page's files, built into the program (from src/live/page/): it serves them with no files
// installed beside it and no network.
#pragma once

#include <span>
#include <string_view>

namespace live {

struct Asset {
    const char* name; // served at /NAME
    const char* contentType;
    std::string_view data;
};

std::span<const Asset> assets();

} // namespace live
