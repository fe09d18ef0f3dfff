// Buffers of many megabytes (a channel's samples, a transform's record), zero-filled.
#pragma once

#include <cstddef>
#include <vector>

namespace analyse {

// `count` zeros. On Linux the buffer asks for transparent huge pages before its first touch:
// the 4 KiB page faults of the analysed samples otherwise cost about as much time as their
// transforms.
std::vector<double> zeroedBuffer(std::size_t count);

// Asks for transparent huge pages for the whole huge pages inside [block, block + bytes), before
// their first touch (Linux; a hint the kernel may ignore, and nothing elsewhere).
void adviseHugePages(void* block, std::size_t bytes);

} // namespace analyse
