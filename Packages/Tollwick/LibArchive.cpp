/*
 * Fills one process-wide table of libarchive function pointers from the shared library at run
 * time, or leaves it empty with the reason for the failure.
 */
#include "Packages/Tollwick/LibArchive.h"

#include "Platform/Foundation/SharedLibrary.h"

namespace velmora::tollwick {

const LibArchive& LibArchive::get()
{
    static const LibArchive library = [] {
        LibArchive loaded;
        foundation::SharedLibrary archive("libarchive.so.13");
#define VELMORA_LIBARCHIVE_RESOLVE(name) archive.resolve(loaded.name, "archive_" #name);
        VELMORA_LIBARCHIVE_FUNCTIONS(VELMORA_LIBARCHIVE_RESOLVE)
#undef VELMORA_LIBARCHIVE_RESOLVE
        if (const QString failure = archive.failure(); !failure.isEmpty()) {
            // Starting afresh drops pointers already resolved, so a table with a failure text
            // holds none.
            loaded = LibArchive();
            loaded.failure = failure;
        }
        return loaded;
    }();
    return library;
}

} // namespace velmora::tollwick
