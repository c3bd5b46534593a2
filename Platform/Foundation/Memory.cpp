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

} // namespace velmora::foundation
