// The live page's own files (src/live/page/), built into the program: adcboard-live serves them,
// and the plotting code of src/plots beside them, with no files installed beside it and no
// network.
#pragma once

#include "util/embeddedFile.h"

#include <span>

namespace live {

std::span<const util::EmbeddedFile> assets();

} // namespace live
