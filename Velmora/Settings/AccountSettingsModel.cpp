#include "Velmora/Settings/AccountSettingsModel.h"

#include "BetterAuth/BetterAuthClient.h"
#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/TokenAuth.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "Packages/Tollwick/Tollwick.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/Keychain.h"
#include "Velmora/ModelAccess/AccountKeyring.h"
#include "Velmora/ModelAccess/AuthClient.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/LaunchAtLogin.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QCoroTask>
#include <QPointer>

namespace velmora::settings {

using foundation::diag;
using foundation::NotificationCenter;
namespace Notifications = foundation::Notifications;

using modelaccess::waitsForUnlock;

namespace {

QCoro::Task<void> runSignOut(QPointer<AccountSettingsModel> model, betterauth::BetterAuthClient* client)
{
    try {
        auto request = client->signOut();
        co_await std::move(request);
    } catch (...) {
        // The server's answer does not matter: the token is forgotten here all the same.
    }
    // The keychain may wait on its unlock prompt: the token is forgotten on the keyring worker.
    auto clear = foundation::onKeyring(nullptr, [] { betterauth::TokenAuth::shared().clear(); });
    const foundation::Outcome<void> cleared = co_await std::move(clear);
    if (!cleared)
        diag(QStringLiteral("[AUTH] AccountSettingsView.signOut could not clear the token: ")
            + cleared.reason());
    auto refresh = client->session().refreshSession();
    co_await std::move(refresh);
    NotificationCenter::defaultCenter().post(QString(Notifications::BetterAuthSignedOut));
    if (model) {
        // Else the header would keep showing the user who has just signed out.
        model->refreshTokenUser();
        Q_EMIT model->signOutFinished();
    }
}

} // namespace

AccountSettingsModel::AccountSettingsModel(
    betterauth::BetterAuthClient& client, tollwick::Tollwick* updater, QObject* parent)
    : QObject(parent)
    , m_client(client)
    , m_updater(updater)
{
    connect(&client.session(), &betterauth::SessionStore::dataChanged, this, &AccountSettingsModel::changed);
    NotificationCenter::defaultCenter().addObserver(QString(Notifications::BetterAuthSessionChanged), this,
        [this](const QVariantMap&) { refreshTokenUser(); });
    connect(&foundation::UserDefaults::standard(), &foundation::UserDefaults::valueChanged, this,
        [this](const QString& key) {
            if (key == storage::Defaults::launchAtLogin().name())
                Q_EMIT launchAtLoginChanged();
        });
    connect(&foundation::UserDefaults::standard(), &foundation::UserDefaults::writeFailureChanged, this,
        &AccountSettingsModel::saveProblemChanged);
    if (const auto* http = dynamic_cast<const betterauth::HTTPClient*>(client.httpClient().get()))
        m_cookies = http->cookieJar();
    if (m_cookies)
        connect(m_cookies, &betterauth::CookieStorage::notKeptChanged, this,
            &AccountSettingsModel::signInNotKeptChanged);
    connect(&betterauth::TokenAuth::sharedHold(), &betterauth::KeyringHold::notKeptChanged, this,
        &AccountSettingsModel::signInNotKeptChanged);
}

QString AccountSettingsModel::signInNotKept() const
{
    // The token and the session cookie go to the keyring apart, but the account is one: one line says
    // what becomes of it.
    const std::initializer_list<const betterauth::KeyringHold*> holds
        = { &betterauth::TokenAuth::sharedHold(), m_cookies ? &m_cookies->hold() : nullptr };
    const std::optional<betterauth::NotKept> held = betterauth::KeyringHold::together(holds);
    if (!held) {
        // A held change that ended without being kept as it was is not said as kept.
        const std::optional<betterauth::HeldOutcome> ended = betterauth::KeyringHold::outcomeTogether(holds);
        if (!ended)
            return signInNotRead();
        const bool signIn = ended->change == betterauth::HeldChange::SignIn;
        switch (ended->end) {
        case betterauth::HeldEnd::Replaced:
            return foundation::L(signIn ? QStringLiteral("account_sign_in_replaced")
                                        : QStringLiteral("account_sign_out_replaced"));
        case betterauth::HeldEnd::KeptUnsure:
            return foundation::L(signIn ? QStringLiteral("account_sign_in_kept_unsure")
                                        : QStringLiteral("account_sign_out_kept_unsure"));
        }
        return {};
    }
    const bool signIn = held->change == betterauth::HeldChange::SignIn;
    if (waitsForUnlock(held->why)) {
        // Not "unlock, then try again": nothing is to be tried again, the change is saved on its own
        // once the keyring is unlocked, here or anywhere else. A dismissed prompt is the user's answer.
        return foundation::LF(signIn ? QStringLiteral("account_sign_in_locked_format")
                                     : QStringLiteral("account_sign_out_locked_format"),
            { modelaccess::keyringLockedWords(held->why) });
    }
    return foundation::LF(signIn ? QStringLiteral("account_sign_in_not_kept_format")
                                 : QStringLiteral("account_sign_out_not_kept_format"),
        { modelaccess::keyringFailureText(held->why),
            modelaccess::keyringFailureAdvice(modelaccess::keyringFailure(held->why.status)) });
}

QString AccountSettingsModel::signInNotRead() const
{
    // Only a locked keyring: one that fails otherwise is said where it is used, as before.
    const std::optional<security::KeychainResult>& why = betterauth::TokenAuth::sharedHold().notRead();
    if (!why || !waitsForUnlock(*why))
        return {};
    // Not "sign in again": the sign-in is there, and is read on its own once the keyring is unlocked.
    return foundation::LF(
        QStringLiteral("account_sign_in_unread_format"), { modelaccess::keyringLockedWords(*why) });
}

bool AccountSettingsModel::offersUnlock() const
{
    const std::optional<betterauth::NotKept> held = betterauth::KeyringHold::together(
        { &betterauth::TokenAuth::sharedHold(), m_cookies ? &m_cookies->hold() : nullptr });
    if (held)
        return waitsForUnlock(held->why);
    return !signInNotRead().isEmpty();
}

void AccountSettingsModel::unlockKeyring()
{
    if (m_unlocking)
        return;
    m_unlocking = true;
    Q_EMIT unlockingChanged();
    modelaccess::unlockKeyringForTheUser(this, [this](const security::KeychainResult&) {
        m_unlocking = false;
        Q_EMIT unlockingChanged();
        Q_EMIT signInNotKeptChanged();
        Q_EMIT unlockFinished();
    });
}

bool AccountSettingsModel::hasSession() const
{
    return m_client.session().data().has_value();
}

bool AccountSettingsModel::hasUser() const
{
    return hasSession() || m_tokenUser.has_value();
}

QString AccountSettingsModel::displayName() const
{
    const QString name = hasSession() ? m_client.session().data()->user.name
        : m_tokenUser                 ? m_tokenUser->name
                                      : QString();
    return name.isEmpty() ? email() : name;
}

QString AccountSettingsModel::email() const
{
    if (hasSession())
        return m_client.session().data()->user.email;
    return m_tokenUser ? m_tokenUser->email : QString();
}

QString AccountSettingsModel::imageURL() const
{
    if (hasSession() && m_client.session().data()->user.image)
        return *m_client.session().data()->user.image;
    if (m_tokenUser && m_tokenUser->image)
        return *m_tokenUser->image;
    return {};
}

bool AccountSettingsModel::launchAtLogin() const
{
    return storage::Defaults::launchAtLogin().get();
}

void AccountSettingsModel::setLaunchAtLogin(bool enabled)
{
    if (enabled == launchAtLogin())
        return;
    storage::Defaults::launchAtLogin().set(enabled);
    // The entry is saved on the files worker (its save syncs the disk, seconds on a slow one), in the
    // order the switch was turned; its failure comes back here. Finished at the program's end: the
    // user turned the switch.
    ++m_launchAtLoginWrites;
    foundation::runOnWorker(
        foundation::Worker::Files, this, [enabled] { return storage::setLaunchAtLogin(enabled); },
        [this](foundation::Outcome<std::optional<desktop::AutostartError>> written) {
            --m_launchAtLoginWrites;
            QString problem;
            if (!written)
                problem
                    = foundation::LF(QStringLiteral("launch_at_login_failed_format"), { written.reason() });
            else if (const auto& failure = written.value())
                problem = failure->isDiskFull()
                    ? foundation::L(QStringLiteral("launch_at_login_disk_full"))
                    : foundation::LF(
                        QStringLiteral("launch_at_login_failed_format"), { failure->localizedDescription() });
            if (problem == m_launchAtLoginProblem)
                return;
            m_launchAtLoginProblem = problem;
            Q_EMIT saveProblemChanged();
        });
}

QString AccountSettingsModel::saveProblem() const
{
    if (!m_launchAtLoginProblem.isEmpty())
        return m_launchAtLoginProblem;
    const auto& defaults = foundation::UserDefaults::standard();
    if (const auto refusal = defaults.readRefusal())
        return refusal->notARegularFile
            ? foundation::LF(QStringLiteral("settings_file_not_regular_format"), { defaults.filePath() })
            : foundation::LF(
                QStringLiteral("settings_file_unreadable_format"), { defaults.filePath(), refusal->reason });
    const auto failure = defaults.writeFailure();
    if (!failure)
        return {};
    return failure->isDiskFull()
        ? foundation::L(QStringLiteral("settings_save_disk_full"))
        : foundation::LF(QStringLiteral("settings_save_failed_format"), { failure->description() });
}

void AccountSettingsModel::appear()
{
    // While the switch's entry is on its way, the file is not yet what the switch says.
    if (m_launchAtLoginWrites == 0
        && storage::Defaults::launchAtLogin().get() != storage::isLaunchAgentInstalled())
        storage::refreshLaunchAtLogin();
    if (m_updater)
        m_updater->check(nullptr, nullptr);
    refreshTokenUser();
}

void AccountSettingsModel::refreshTokenUser()
{
    m_tokenUser = betterauth::TokenAuth::shared().currentUser();
    Q_EMIT changed();
}

void AccountSettingsModel::signIn()
{
    setSignInError(QString());
    runSignIn(this, &m_client, ++m_signInAttempt);
}

QCoro::Task<void> AccountSettingsModel::runSignIn(
    QPointer<AccountSettingsModel> model, betterauth::BetterAuthClient* client, quint64 attempt)
{
    diag(QStringLiteral("[AUTH] AccountSettingsView.login -> start signIn"));
    std::exception_ptr failure;
    try {
        auto task
            = modelaccess::browserSignIn(client, QString::fromLatin1(AccountSettingsModel::kAuthRedirectURI));
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        diag(QStringLiteral("[AUTH] AccountSettingsView.signIn error: ")
            + modelaccess::withoutURLSecrets(betterauth::describeError(failure)));
    else
        diag(QStringLiteral("[AUTH] AccountSettingsView.signIn returned (resume received)"));
    const auto user = betterauth::TokenAuth::shared().currentUser();
    diag(QStringLiteral("[AUTH] AccountSettingsView.afterExchange tokenUser= ")
        + foundation::userForLog(user ? std::optional(user->email) : std::nullopt));
    if (!model)
        co_return;
    // A sign-in that a newer one replaced says nothing: the newer one reports.
    if (failure && model->m_signInAttempt == attempt) {
        if (const std::optional<QString> text = modelaccess::signInFailureText(failure))
            model->setSignInError(*text);
    }
    Q_EMIT model->signInFinished();
}

void AccountSettingsModel::setSignInError(const QString& error)
{
    if (error == m_signInError)
        return;
    m_signInError = error;
    Q_EMIT signInErrorChanged();
}

void AccountSettingsModel::signOut()
{
    runSignOut(this, &m_client);
}

} // namespace velmora::settings
