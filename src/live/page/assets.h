// The live page's files (src/live/page/), built into the program: adcboard-live serves them
// with no files installed beside it and no network; the analyser's report embeds the plotting
// code from them.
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
// The file of that name; null when there is none.
const Asset* findAsset(std::string_view name);

} // namespace live
