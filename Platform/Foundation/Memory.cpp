#include "Platform/Foundation/Memory.h"

// Any C library header defines __GLIBC__ when the C library is glibc.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::foundation {

void returnFreeMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

LargeBlocks keepLargeBlocksOutOfTheHeaps()
{
#if defined(__GLIBC__)
    // Set explicitly, the thresholds are no longer raised. The heaps keep up to twice the size free
    // before they are trimmed, as glibc would: a block freed at the top and taken again at once stays.
    // glibc says 1 to each; an allocator that replaces it (a sanitizer's) takes the call and says 0.
    const bool mapped = mallopt(M_MMAP_THRESHOLD, int(kMappedBlockSize)) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, int(2 * kMappedBlockSize)) == 1;
    return mapped && trimmed ? LargeBlocks::Mapped : LargeBlocks::Ignored;
#else
    return LargeBlocks::Ignored;
#endif
}

} // namespace velmora::foundation
