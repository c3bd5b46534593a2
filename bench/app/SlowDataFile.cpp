// Preloaded into the program by the benchmark's quit-slow-disk part: every write to the store's data file
// ("dazedoru.sqlite", not its log or index) takes VELMORA_BENCH_DATA_FILE_WRITE_MS milliseconds more, as
// on a slow USB stick or a network home. SQLite writes the data file one page a call, through pwrite64,
// and only when it folds the log into it.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long delayMs()
{
    static const long delay = [] {
        const char* text = std::getenv("VELMORA_BENCH_DATA_FILE_WRITE_MS");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return delay;
}

bool isDataFile(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    static const char kName[] = "/dazedoru.sqlite";
    const size_t name = sizeof kName - 1;
    return size_t(length) >= name && std::strcmp(target + length - name, kName) == 0;
}

void slowDown(int fd)
{
    const long delay = delayMs();
    if (delay <= 0 || !isDataFile(fd))
        return;
    const timespec pause { delay / 1000, (delay % 1000) * 1000000 };
    ::nanosleep(&pause, nullptr);
}

} // namespace

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    using Pwrite = ssize_t (*)(int, const void*, size_t, off64_t);
    static const auto real = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite64"));
    slowDown(fd);
    return real(fd, buffer, count, offset);
}
