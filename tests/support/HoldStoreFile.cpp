// Preloaded into another program that opens the store (the sqlite3 shell) by tests that must meet that
// program holding one of SQLite's locks for as long as they choose. While the file named by
// VELMORA_TEST_HOLD_WHILE exists, every call of the kind VELMORA_TEST_HOLD_CALL names ("read" or
// "write") on the store's file whose name ends in VELMORA_TEST_HOLD_FILE ("dazedoru.sqlite-wal",
// "dazedoru.sqlite") waits. SQLite reads and writes the store's files through pread64 and pwrite64:
// - reads of the log held: a program that opens a store with a log first rebuilds the log's index from
//   it, holding the index's recovery lock meanwhile;
// - writes of the data file held: a program that closes the store last folds the log into the data file,
//   holding the data file's exclusive lock meanwhile.
// Built without sanitizers: it goes into programs that have none.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const char* setting(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool named(int fd)
{
    const char* suffix = setting("VELMORA_TEST_HOLD_FILE");
    if (!suffix)
        return false;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    const size_t wanted = std::strlen(suffix);
    return size_t(length) > wanted && target[size_t(length) - wanted - 1] == '/'
        && std::strcmp(target + length - wanted, suffix) == 0;
}

void holdWhileAsked(int fd, const char* call)
{
    const char* kind = setting("VELMORA_TEST_HOLD_CALL");
    const char* path = setting("VELMORA_TEST_HOLD_WHILE");
    if (!kind || !path || std::strcmp(kind, call) != 0 || !named(fd))
        return;
    const timespec pause { 0, 5 * 1000 * 1000 };
    while (::access(path, F_OK) == 0)
        ::nanosleep(&pause, nullptr);
}

} // namespace

extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    using Pread = ssize_t (*)(int, void*, size_t, off64_t);
    static const auto real = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread64"));
    holdWhileAsked(fd, "read");
    return real(fd, buffer, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    using Pwrite = ssize_t (*)(int, const void*, size_t, off64_t);
    static const auto real = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite64"));
    holdWhileAsked(fd, "write");
    return real(fd, buffer, count, offset);
}
