#pragma once

// Programs that use it link the store (VelmoraStore).

#include "Platform/Store/Context.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>
#include <optional>

namespace velmora::test {

// The view context's saves are written on the store writer and come back through the event loop: these
// run it until they have. The limits are generous, for a loaded machine.

// Runs the event loop until the context holds no change that is not written: what was saved is in the
// file (or its save failed and the changes wait again, which `hasChanges()` then says too). False when
// that took longer than `limitMs`.
inline bool waitForSaves(const store::Context& context, int limitMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (context.hasChanges()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Saves the context and runs the event loop until the save is written or failed: what became of it.
inline store::SaveResult saveAndWait(store::Context& context, int limitMs = 30000)
{
    const auto heard = std::make_shared<std::optional<store::SaveResult>>();
    const store::SaveResult saved = context.save([heard](const store::SaveResult& later) { *heard = later; });
    if (!saved.isFollowing())
        return saved;
    QElapsedTimer timer;
    timer.start();
    while (!heard->has_value()) {
        if (timer.elapsed() > limitMs)
            return store::SaveResult::failed(
                store::StoreError { QStringLiteral("never heard of the save"), {} });
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return **heard;
}

} // namespace velmora::test
