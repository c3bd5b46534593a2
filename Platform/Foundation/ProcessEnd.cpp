#include "Platform/Foundation/ProcessEnd.h"

#include <QCoreApplication>
#include <QThread>

#include <utility>

#include <vector>

namespace velmora::foundation {

namespace {
// Never destroyed: the last run may come from exit() after static data is gone.
std::vector<std::function<void()>>& pending()
{
    static auto* work = new std::vector<std::function<void()>>;
    return *work;
}
} // namespace

void atProcessEnd(std::function<void()> work)
{
    pending().push_back(std::move(work));
}

void runProcessEndWork()
{
    const auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        return;
    // Taken first: work that ends the program itself runs into this again.
    const auto work = std::exchange(pending(), {});
    for (const auto& item : work)
        item();
}

} // namespace velmora::foundation
