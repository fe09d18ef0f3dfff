// The bench's plotting code (plots.js on uPlot, src/plots/), built into the program: the live
// page serves it and the analyser's HTML report embeds it, so both draw with the same code.
#pragma once

#include "util/embeddedFile.h"

#include <span>

namespace plots {

std::span<const util::EmbeddedFile> files();

} // namespace plots
