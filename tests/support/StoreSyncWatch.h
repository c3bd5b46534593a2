#pragma once

// Programs that use it link the store (VelmoraStore).

#include "Platform/Foundation/Worker.h"
#include "Platform/Store/PersistentContainer.h"

#include <atomic>

namespace velmora::test {

// Counts the syncs of the store's files while it lives, and those made on the main thread: on a disk
// whose syncs take seconds (a USB stick, a network home) each of those would hold the window that long.
// One at a time.
class StoreSyncWatch {
public:
    StoreSyncWatch()
    {
        s_syncs = 0;
        s_onMainThread = 0;
        store::PersistentContainer::setFileSyncHookForTesting(&StoreSyncWatch::atSync);
    }
    ~StoreSyncWatch() { store::PersistentContainer::setFileSyncHookForTesting(nullptr); }
    StoreSyncWatch(const StoreSyncWatch&) = delete;
    StoreSyncWatch& operator=(const StoreSyncWatch&) = delete;

    int syncs() const { return s_syncs; }
    int onMainThread() const { return s_onMainThread; }

private:
    static void atSync(bool)
    {
        ++s_syncs;
        if (foundation::isOnMainThread())
            ++s_onMainThread;
    }
    static inline std::atomic<int> s_syncs { 0 };
    static inline std::atomic<int> s_onMainThread { 0 };
};

} // namespace velmora::test
