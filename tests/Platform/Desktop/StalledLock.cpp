// Preloaded into a start of the single-instance tests: the start stalls at its first exclusive flock()
// of a lock file ("*.lock"), that is between having the file and locking it, as a start that was
// stopped or swapped out on a thrashing machine does. VELMORA_TEST_LOCK_STALLED=PATH is made once the
// stall has begun; the stall lasts until VELMORA_TEST_LOCK_STALL_UNTIL=PATH exists (two minutes at most).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool isLockFile(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    static const char kEnding[] = ".lock";
    const size_t ending = sizeof kEnding - 1;
    return size_t(length) > ending && std::strcmp(target + length - ending, kEnding) == 0;
}

void stall()
{
    const char* stalled = std::getenv("VELMORA_TEST_LOCK_STALLED");
    const char* until = std::getenv("VELMORA_TEST_LOCK_STALL_UNTIL");
    if (!until)
        return;
    if (stalled) {
        const int made = ::open(stalled, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (made >= 0)
            ::close(made);
    }
    const timespec pause { 0, 10 * 1000 * 1000 };
    for (int i = 0; i < 12000 && ::access(until, F_OK) != 0; ++i)
        ::nanosleep(&pause, nullptr);
}

} // namespace

extern "C" int flock(int fd, int operation)
{
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    static std::atomic<bool> done { false };
    if ((operation & LOCK_EX) && isLockFile(fd) && !done.exchange(true))
        stall();
    return real(fd, operation);
}
