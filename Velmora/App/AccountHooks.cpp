#include "Velmora/App/AccountHooks.h"

#include "BetterAuth/TokenAuth.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/ModelAccess/AuthClient.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <memory>

namespace velmora::app {

using foundation::diag;

namespace {

QFuture<QString> storedEmail()
{
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    // The token store may wait for the keychain.
    QThreadPool::globalInstance()->start([promise] {
        const auto user = betterauth::TokenAuth::shared().currentUser();
        promise->addResult(user ? foundation::contentForLog(user->email) : QStringLiteral("<nil>"));
        promise->finish();
    });
    return future;
}

// The browser sign-in a chat asked for. Whatever its end, the stored user is read again and `done`
// runs, so that the chat and the pickers look at the account afresh.
QCoro::Task<> signInFromChat(std::function<void()> done)
{
    betterauth::BrowserOTTStartSignInRequest request;
    request.redirect_uri = QStringLiteral("velmora://ott");
    try {
        auto plugin = betterauth::browserOTT(modelaccess::authClient());
        auto signIn = plugin->signIn(request);
        co_await signIn;
        diag(QStringLiteral("[AUTH] ChatDetailView.signIn returned (resume received)"));
    } catch (const std::exception& error) {
        diag(QStringLiteral("[AUTH] ChatDetailView.signIn error: ") + QString::fromUtf8(error.what()));
    } catch (...) {
        diag(QStringLiteral("[AUTH] ChatDetailView.signIn error: unknown"));
    }
    QFuture<QString> email = storedEmail();
    const QString user = co_await email;
    diag(QStringLiteral("[AUTH] ChatDetailView.afterExchange tokenUser=") + user);
    if (done)
        done();
}

} // namespace

void installAccountHooks()
{
    modelaccess::authClient();
    auto& hooks = mainwindow::ShellHooks::shared();
    hooks.handleSignInURL = [](const QUrl& url) { betterauth::BrowserOTTDeepLinkCenter::handle(url); };
    hooks.signInFromChat = [](std::function<void()> done) { signInFromChat(std::move(done)); };
}

} // namespace velmora::app
