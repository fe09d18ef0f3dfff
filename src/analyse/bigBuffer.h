// Buffers of many megabytes (a channel's samples, a transform's record), zero-filled.
#pragma once

#include <cstddef>
#include <vector>

namespace analyse {

// `count` zeros. On Linux the buffer asks for transparent huge pages before its first touch:
// the 4 KiB page faults of the analysed samples otherwise cost about as much time as their
// transforms.
std::vector<double> zeroedBuffer(std::size_t count);

} // namespace analyse
