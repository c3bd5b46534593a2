#include "Velmora/App/StartAppTask.h"

#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/App/SystemIntegration.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <memory>

namespace velmora::app {

namespace {

// The signed-in user comes from the settings; the token store reads the keychain only for the token,
// on the keyring's worker, so asking here never waits behind an unlock prompt.
QString signedInEmail()
{
    const auto user = betterauth::TokenAuth::shared().currentUser();
    return foundation::userForLog(user ? std::optional(user->email) : std::nullopt);
}

// Ready once the main window has painted: the keychain (its library, its bus calls) and the catalogue
// request (TLS) would delay it.
QFuture<void> windowPainted()
{
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    afterFirstPaint([promise] { promise->finish(); });
    return future;
}

bool g_running = false;

QCoro::Task<void> runGuarded()
{
    g_running = true;
    try {
        co_await startAppTask();
    } catch (...) {
        // The catalogue keeps its own failures; nothing else here can fail, and the next window's
        // run must not be blocked by one that did.
    }
    g_running = false;
}

} // namespace

void runStartAppTask()
{
    if (g_running)
        return;
    runGuarded();
}

bool startAppTaskRunning()
{
    return g_running;
}

QCoro::Task<void> startAppTask()
{
    co_await windowPainted();
    foundation::diag(QStringLiteral("[AUTH] App.start tokenUser=") + signedInEmail());
    co_await modelaccess::ModelSelectionManager::shared().refresh();
}

} // namespace velmora::app
