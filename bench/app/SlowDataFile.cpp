// Preloaded into the program by the benchmark's quit-slow-disk and held-reader parts: the store on a slow
// disk. Every write to the store's data file ("dazedoru.sqlite", not its log or index) takes
// VELMORA_BENCH_DATA_FILE_WRITE_MS milliseconds more, as on a slow USB stick or a network home; SQLite
// writes the data file one page a call, through pwrite64, and only when it folds the log into it. Every
// sync of the data file or of its log ("dazedoru.sqlite-wal") takes VELMORA_BENCH_SYNC_MS milliseconds more,
// as where writes land in the cache at once and a sync flushes them: SQLite syncs the log before it folds
// it, and the data file once it folded all of it. With VELMORA_BENCH_SYNC_WHOLE_HOME set, every file under
// HOME syncs that slowly, as on a network home or a USB stick holding it: the settings, the keyring's
// files, whatever the program writes there.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long delayMs(const char* variable)
{
    const char* text = std::getenv(variable);
    return text ? std::strtol(text, nullptr, 10) : 0L;
}

long writeDelayMs()
{
    static const long delay = delayMs("VELMORA_BENCH_DATA_FILE_WRITE_MS");
    return delay;
}

long syncDelayMs()
{
    static const long delay = delayMs("VELMORA_BENCH_SYNC_MS");
    return delay;
}

bool wholeHomeSyncs()
{
    static const bool whole = std::getenv("VELMORA_BENCH_SYNC_WHOLE_HOME") != nullptr;
    return whole;
}

// Whether `fd` is the store's data file (or, with `orLog`, its log; with `orHome`, any file under HOME
// when the whole home is slow).
bool isStoreFile(int fd, bool orLog, bool orHome = false)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    const auto endsWith = [&](const char* name) {
        const size_t size = std::strlen(name);
        return size_t(length) >= size && std::strcmp(target + length - size, name) == 0;
    };
    if (orHome && wholeHomeSyncs()) {
        const char* home = std::getenv("HOME");
        const size_t size = home ? std::strlen(home) : 0;
        if (size > 0 && size_t(length) > size && std::strncmp(target, home, size) == 0 && target[size] == '/')
            return true;
    }
    return endsWith("/dazedoru.sqlite") || (orLog && endsWith("/dazedoru.sqlite-wal"));
}

void pause(long delay)
{
    const timespec pause { delay / 1000, (delay % 1000) * 1000000 };
    ::nanosleep(&pause, nullptr);
}

} // namespace

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    using Pwrite = ssize_t (*)(int, const void*, size_t, off64_t);
    static const auto real = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite64"));
    if (writeDelayMs() > 0 && isStoreFile(fd, false))
        pause(writeDelayMs());
    return real(fd, buffer, count, offset);
}

extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    if (syncDelayMs() > 0 && isStoreFile(fd, true, true))
        pause(syncDelayMs());
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fdatasync"));
    if (syncDelayMs() > 0 && isStoreFile(fd, true, true))
        pause(syncDelayMs());
    return real(fd);
}
