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
    // glibc's own starting values: set explicitly, they are no longer raised. (An allocator that
    // replaces glibc's, a sanitizer's, ignores them.)
    constexpr int kLargeBlock = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kLargeBlock);
#endif
}

} // namespace velmora::foundation
