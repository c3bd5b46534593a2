#include "Packages/Tollwick/LibArchive.h"

#include <QStringList>

#include <dlfcn.h>

#include <type_traits>

namespace velmora::tollwick {

const LibArchive& LibArchive::get()
{
    static const LibArchive library = [] {
        LibArchive loaded;
        constexpr const char* kLibrary = "libarchive.so.13";
        void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            loaded.failure = QStringLiteral("%1 could not be loaded: %2")
                                 .arg(QLatin1String(kLibrary), QString::fromLocal8Bit(dlerror()));
            return loaded;
        }
        QStringList missing;
#define VELMORA_LIBARCHIVE_RESOLVE(name)                                                                     \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(handle, "archive_" #name));                  \
    if (!loaded.name)                                                                                        \
        missing << QStringLiteral("archive_" #name);
        VELMORA_LIBARCHIVE_FUNCTIONS(VELMORA_LIBARCHIVE_RESOLVE)
#undef VELMORA_LIBARCHIVE_RESOLVE
        if (!missing.isEmpty()) {
            const QString failure = QStringLiteral("%1 lacks %2")
                                        .arg(QLatin1String(kLibrary), missing.join(QStringLiteral(", ")));
            loaded = LibArchive();
            loaded.failure = failure;
        }
        return loaded;
    }();
    return library;
}

} // namespace velmora::tollwick
