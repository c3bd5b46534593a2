#include "Platform/Store/OnBackgroundContext.h"

#include "Platform/Store/Store_p.h"

#include <QScopeGuard>

namespace velmora::store {

QString storeClosedReason()
{
    return QStringLiteral("The store closed before the work was done.");
}

namespace detail {

std::shared_ptr<Context> BackgroundWork::begin(PersistentContainer& container, BackgroundUse use)
{
    auto context = container.newBackgroundContext(use);
    context->d->link->enter();
    return context;
}

foundation::Worker BackgroundWork::worker(const Context& context)
{
    return workerFor(context.d->use);
}

QString BackgroundWork::run(Context& context, const std::function<void()>& block)
{
    const auto left = qScopeGuard([&context] { context.d->link->leave(); });
    if (!context.d->connection) {
        const QString reason = context.d->connectionError.description;
        return reason.isEmpty() ? QStringLiteral("The store could not be opened.") : reason;
    }
    context.d->runBlock(block);
    return {};
}

bool BackgroundWork::finish(Context& context)
{
    PersistentContainer* container = context.container();
    if (!container)
        return false;
    // Usually merged already by the event the save posted; not at the program's end, when the work's
    // caller resumes without the event loop.
    container->mergePendingIntoViewContext();
    return true;
}

} // namespace detail

} // namespace velmora::store
