#include "Platform/Store/OnBackgroundContext.h"

#include "Platform/Store/Store_p.h"

#include <QScopeGuard>

namespace velmora::store {

QString storeClosedReason()
{
    return QStringLiteral("The store closed before the work was done.");
}

namespace detail {

std::shared_ptr<Context> BackgroundWork::begin(
    PersistentContainer& container, BackgroundUse use, std::shared_ptr<void>& counted)
{
    auto context = container.newBackgroundContext(use);
    // A read runs on a connection of its own, merges nothing and posts nothing to the view context: a
    // container that closes (the program's end) need not wait for it, nor a long read hold the end.
    if (use == BackgroundUse::Reading)
        return context;
    const std::shared_ptr<ContainerLink> link = context->d->link;
    link->enter();
    counted = std::shared_ptr<void>(link.get(), [link](void*) { link->leave(); });
    return context;
}

foundation::Worker BackgroundWork::worker(const Context& context)
{
    return workerFor(context.d->use);
}

foundation::AtProgramEnd BackgroundWork::atProgramEnd(const Context& context)
{
    return context.d->use == BackgroundUse::Reading ? foundation::AtProgramEnd::Leave
                                                    : foundation::AtProgramEnd::Finish;
}

QString BackgroundWork::run(
    Context& context, std::shared_ptr<void>& counted, const std::function<void()>& block)
{
    const auto left = qScopeGuard([&counted] { counted.reset(); });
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

bool BackgroundWork::AfterViewWrites::await_ready() const
{
    PersistentContainer* container = context->container();
    return !container || !ContextPrivate::of(container->viewContext()).inFlight;
}

void BackgroundWork::AfterViewWrites::await_suspend(std::coroutine_handle<> reader) const
{
    ContextPrivate::of(context->container()->viewContext()).readsAfterWrites.push_back(reader);
}

} // namespace detail

} // namespace velmora::store
