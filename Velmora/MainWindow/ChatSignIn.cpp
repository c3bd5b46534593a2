/*
 * Runs a browser sign-in when the chat posts a login request. The handler set up in the
 * constructor starts follow(), which awaits run(), which in turn awaits runSignIn(). The
 * replaceable sign-in function and the running flag are process-wide rather than per object, so a
 * flow is tied to no window and can outlive the object that started it.
 */
#include "Velmora/MainWindow/ChatSignIn.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/TokenAuth.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Velmora/ModelAccess/AuthClient.h"

#include <QPointer>
#include <QUrl>

#include <exception>
#include <stdexcept>

namespace velmora::mainwindow {

namespace {

ChatSignIn::BrowserSignIn& browserSignIn()
{
    static ChatSignIn::BrowserSignIn signIn;
    return signIn;
}

bool g_running = false;

// Takes the function by value, so the coroutine owns a copy and a later setBrowserSignIn() does
// not touch a flow that is already waiting.
QCoro::Task<void> runSignIn(ChatSignIn::BrowserSignIn signIn)
{
    const QString redirect = QString::fromLatin1(ChatSignIn::kRedirectURI);
    if (signIn) {
        auto task = signIn(redirect);
        co_await task;
    } else {
        auto task = modelaccess::browserSignIn(&modelaccess::authClient(), redirect);
        co_await task;
    }
}

QCoro::Task<> follow(QPointer<ChatSignIn> observer)
{
    auto flow = ChatSignIn::run();
    const std::optional<QString> failure = co_await std::move(flow);
    // The observer may be destroyed while the browser is open; the flow still finishes and only
    // this signal is dropped.
    if (failure && observer)
        Q_EMIT observer->failed(*failure);
}

} // namespace

void ChatSignIn::setBrowserSignIn(BrowserSignIn signIn)
{
    browserSignIn() = std::move(signIn);
}

bool ChatSignIn::hasBrowserSignIn()
{
    return bool(browserSignIn());
}

ChatSignIn::ChatSignIn(QObject* parent)
    : QObject(parent)
{
    foundation::NotificationCenter::defaultCenter().addObserver(
        QString(foundation::Notifications::BetterAuthLoginRequestedFromChat), this,
        [this](const QVariantMap&) {
            // Tested here because run() sets the flag without looking at it.
            if (isRunning()) {
                foundation::diag(
                    QStringLiteral("[AUTH] ChatDetailView.loginRequested while signing in: ignored"));
                return;
            }
            // The returned task can be dropped: a QCoro task starts at once and runs on without
            // its handle.
            follow(QPointer<ChatSignIn>(this));
        });
}

bool ChatSignIn::isRunning()
{
    return g_running;
}

QCoro::Task<std::optional<QString>> ChatSignIn::run()
{
    foundation::diag(QStringLiteral("[AUTH] ChatDetailView.loginRequested -> start signIn"));
    g_running = true;
    std::optional<QString> failure;
    try {
        auto flow = runSignIn(browserSignIn());
        co_await std::move(flow);
        foundation::diag(QStringLiteral("[AUTH] ChatDetailView.signIn returned (resume received)"));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        foundation::diag(QStringLiteral("[AUTH] ChatDetailView.signIn error: ")
            + modelaccess::withoutURLSecrets(betterauth::describeError(error)));
        // Turning the error into text here lets the steps below run after a failure too.
        failure = modelaccess::signInFailureText(error);
    }
    // Cleared before the announcement, so code reacting to it does not find this flow still
    // running.
    g_running = false;
    const std::optional<betterauth::User> user = betterauth::TokenAuth::shared().currentUser();
    foundation::diag(QStringLiteral("[AUTH] ChatDetailView.afterExchange tokenUser=")
        + foundation::userForLog(user ? std::optional(user->email) : std::nullopt));
    foundation::NotificationCenter::defaultCenter().post(
        QString(foundation::Notifications::BetterAuthSessionChanged));
    co_return failure;
}

} // namespace velmora::mainwindow
