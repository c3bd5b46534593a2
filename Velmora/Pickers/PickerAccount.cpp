/*
 * Answers whether somebody is signed in and runs the browser sign-in for the pickers, through one
 * replaceable set of hooks shared by the whole process. A sign-in turns its outcome into an
 * optional error text, logs it, then pushes the signed-in state to the manager and reloads the
 * catalogue. The state is computed afresh from the session and the stored user on each call, not
 * kept here.
 */
#include "Velmora/Pickers/PickerAccount.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/SessionStore.h"
#include "BetterAuth/TokenAuth.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/ModelAccess/AuthClient.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"

#include <QTimer>

#include <cstdio>

namespace velmora::pickers {

namespace {

// The application's account client, through its browser sign-in plugin.
QCoro::Task<std::optional<QString>> clientSignIn(QString redirectURI)
{
    // An exception becomes text here, so beginSignIn goes on to its update and reload instead of
    // being unwound.
    try {
        auto signIn = modelaccess::browserSignIn(&modelaccess::authClient(), std::move(redirectURI));
        co_await std::move(signIn);
    } catch (...) {
        co_return betterauth::describeError(std::current_exception());
    }
    co_return std::nullopt;
}

PickerAccountHooks applicationHooks()
{
    // currentUserEmail stays empty, which sends storedUserEmail to the shared token store.
    PickerAccountHooks hooks;
    hooks.signIn = &clientSignIn;
    hooks.hasSession = [] { return modelaccess::authClient().session().data().has_value(); };
    return hooks;
}

PickerAccountHooks& hooksStorage()
{
    static PickerAccountHooks hooks = applicationHooks();
    return hooks;
}

std::optional<QString> storedUserEmail()
{
    const PickerAccountHooks& hooks = pickerAccountHooks();
    // An installed hook has the last word: when it returns none, the token store is not asked.
    if (hooks.currentUserEmail)
        return hooks.currentUserEmail();
    if (const auto user = betterauth::TokenAuth::shared().currentUser())
        return user->email;
    return std::nullopt;
}

QCoro::Task<void> refreshCatalogue(QPointer<modelaccess::ModelSelectionManager> manager)
{
    if (manager)
        co_await manager->refresh();
}

} // namespace

void installPickerAccountHooks(PickerAccountHooks hooks)
{
    // Assigns into the one stored object, so references handed out by pickerAccountHooks see the
    // new hooks.
    hooksStorage() = std::move(hooks);
}

void resetPickerAccountHooks()
{
    hooksStorage() = applicationHooks();
}

const PickerAccountHooks& pickerAccountHooks()
{
    return hooksStorage();
}

void authLog(const QString& viewName, const QString& step)
{
    std::printf("[AUTH] %s.%s\n", qPrintable(viewName), qPrintable(step));
    // Redirected output is usually block buffered; the flush makes each step visible while the
    // sign-in is still waiting.
    std::fflush(stdout);
}

bool currentlySignedIn()
{
    const PickerAccountHooks& hooks = pickerAccountHooks();
    if (hooks.hasSession && hooks.hasSession())
        return true;
    return storedUserEmail().has_value();
}

void updateSignedIn(modelaccess::ModelSelectionManager* manager)
{
    if (manager)
        manager->setIsLoggedIn(currentlySignedIn());
}

QCoro::Task<void> beginSignIn(
    QString viewName, QString redirectURI, QPointer<modelaccess::ModelSelectionManager> manager)
{
    authLog(viewName, QStringLiteral("loginRequired -> start signIn"));
    // A copy: the hooks may be replaced while the browser flow waits.
    const PickerAccountHooks hooks = pickerAccountHooks();
    std::optional<QString> failure;
    if (hooks.signIn) {
        auto signIn = hooks.signIn(redirectURI);
        failure = co_await std::move(signIn);
    } else {
        failure = QStringLiteral("The account client is not available.");
    }
    if (failure)
        authLog(viewName, QStringLiteral("signIn error: ") + *failure);
    else
        authLog(viewName, QStringLiteral("signIn returned (resume received)"));

    authLog(viewName, QStringLiteral("afterExchange tokenUser=") + foundation::userForLog(storedUserEmail()));

    // The state goes in before the reload starts. If the manager was destroyed while the browser
    // was open, the pointer is null and both calls do nothing.
    updateSignedIn(manager);
    co_await refreshCatalogue(manager);
}

void refreshAfterSessionChange(QPointer<modelaccess::ModelSelectionManager> manager)
{
    // Both calls wait for the event loop, so the notifying code finishes first. With the manager
    // as context, they are dropped if it is destroyed before then.
    QTimer::singleShot(0, manager, [manager] { updateSignedIn(manager); });
    QTimer::singleShot(0, manager, [manager] { refreshCatalogue(manager); });
}

} // namespace velmora::pickers
