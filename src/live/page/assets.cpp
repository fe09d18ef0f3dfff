/*
 * Searches the embedded page files by exact name; null when none matches.
 */
#include "live/page/assets.h"

namespace live {

const Asset* findAsset(std::string_view name) {
    for (const Asset& a : assets()) {
        if (name == a.name) {
            return &a;
        }
    }
    return nullptr;
}

} // namespace live
