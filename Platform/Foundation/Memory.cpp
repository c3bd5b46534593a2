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

void keepLargeBlocksOutOfTheHeaps()
{
#if defined(__GLIBC__)
    // Set explicitly, the thresholds are no longer raised (an allocator that replaces glibc's, a
    // sanitizer's, ignores them). The heaps keep up to twice the size free before they are trimmed, as
    // glibc would: a block freed at the top and taken again at once stays.
    mallopt(M_MMAP_THRESHOLD, int(kMappedBlockSize));
    mallopt(M_TRIM_THRESHOLD, int(2 * kMappedBlockSize));
#endif
}

} // namespace velmora::foundation
