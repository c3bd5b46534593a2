/*
 * Counts one thread's large allocations through malloc hooks that AddressSanitizer calls. The
 * totals and the filter sit in globals, because a hook is handed no object, so one counter may
 * live at a time. The constructor clears the totals and sets the threshold last, which starts the
 * counting; the destructor sets it back to 0. Without AddressSanitizer nothing is counted.
 */
#include "tests/support/LargeAllocations.h"

#include <atomic>
#include <cassert>

#include <pthread.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ALLOCATION_HOOKS 1
#endif
#endif
#if !defined(VELMORA_ALLOCATION_HOOKS) && defined(__SANITIZE_ADDRESS__)
#define VELMORA_ALLOCATION_HOOKS 1
#endif

#ifdef VELMORA_ALLOCATION_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace velmora::test {

namespace {

// The hooks cannot be taken back once installed: they stay, and count only while a counter lives.
std::atomic<std::size_t> g_minimum { 0 }; // 0: no counter
std::atomic<pthread_t> g_thread {};
std::atomic<int> g_count { 0 };
std::atomic<std::size_t> g_largest { 0 };

#ifdef VELMORA_ALLOCATION_HOOKS
// Runs inside malloc on whichever thread allocates, so it must not allocate itself. With a minimum
// of 1000, sizes 500, 3000 and 2000 give a count of 2 and a largest of 3000.
void onMalloc(const volatile void*, std::size_t size)
{
    const std::size_t minimum = g_minimum.load(std::memory_order_relaxed);
    if (minimum == 0 || size < minimum || !pthread_equal(pthread_self(), g_thread.load()))
        return;
    g_count.fetch_add(1);
    std::size_t largest = g_largest.load();
    while (size > largest && !g_largest.compare_exchange_weak(largest, size)) { }
}

void onFree(const volatile void*)
{
}

bool installHooks()
{
    // Installed once per process: a second pair would count each allocation twice.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    return installed;
}
#endif

} // namespace

LargeAllocations::LargeAllocations(std::size_t minimumBytes)
{
    assert(g_minimum.load() == 0 && "one counter at a time");
    g_count = 0;
    g_largest = 0;
    g_thread = pthread_self();
#ifdef VELMORA_ALLOCATION_HOOKS
    if (installHooks())
        g_minimum = minimumBytes;
#else
    (void)minimumBytes;
#endif
}

LargeAllocations::~LargeAllocations()
{
    g_minimum = 0;
}

bool LargeAllocations::available()
{
#ifdef VELMORA_ALLOCATION_HOOKS
    return installHooks();
#else
    return false;
#endif
}

int LargeAllocations::count() const
{
    return g_count.load();
}

std::size_t LargeAllocations::largest() const
{
    return g_largest.load();
}

} // namespace velmora::test
