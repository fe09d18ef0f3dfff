/*
 * Allocates large zero-filled vectors, giving the kernel its huge-page hint between allocation and
 * first write.
 */
#include "analyse/bigBuffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace analyse {

void adviseHugePages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t end = begin + bytes;
    // Rounds inwards: a block from 3 MiB to 9 MiB is advised from 4 to 8.
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = end & ~(huge - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)block;
    (void)bytes;
#endif
}

std::vector<double> zeroedBuffer(std::size_t count) {
    std::vector<double> buffer;
    // Reserving writes no elements; resize then zeroes them within this same advised block.
    buffer.reserve(count);
    adviseHugePages(buffer.data(), count * sizeof(double));
    buffer.resize(count);
    return buffer;
}

} // namespace analyse
