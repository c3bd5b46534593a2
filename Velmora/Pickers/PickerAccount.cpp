#include "Velmora/Pickers/PickerAccount.h"

#include "BetterAuth/TokenAuth.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"

#include <QTimer>

#include <cstdio>

namespace velmora::pickers {

namespace {

PickerAccountHooks& hooksStorage()
{
    static PickerAccountHooks hooks;
    return hooks;
}

std::optional<QString> storedUserEmail()
{
    const PickerAccountHooks& hooks = pickerAccountHooks();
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
    hooksStorage() = std::move(hooks);
}

const PickerAccountHooks& pickerAccountHooks()
{
    return hooksStorage();
}

void authLog(const QString& viewName, const QString& step)
{
    std::printf("[AUTH] %s.%s\n", qPrintable(viewName), qPrintable(step));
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

    const std::optional<QString> email = storedUserEmail();
    authLog(viewName, QStringLiteral("afterExchange tokenUser=") + email.value_or(QStringLiteral("<nil>")));

    updateSignedIn(manager);
    co_await refreshCatalogue(manager);
}

void refreshAfterSessionChange(QPointer<modelaccess::ModelSelectionManager> manager)
{
    QTimer::singleShot(0, manager, [manager] { updateSignedIn(manager); });
    QTimer::singleShot(0, manager, [manager] { refreshCatalogue(manager); });
}

} // namespace velmora::pickers
