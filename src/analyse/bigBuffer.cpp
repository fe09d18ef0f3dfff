#include "analyse/bigBuffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace analyse {

std::vector<double> zeroedBuffer(std::size_t count) {
    std::vector<double> buffer;
    buffer.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The whole huge pages inside the buffer; a hint, which the kernel may ignore.
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t end = begin + count * sizeof(double);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = end & ~(huge - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    buffer.resize(count);
    return buffer;
}

} // namespace analyse
