#pragma once

#include "BetterAuth/Session.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace velmora::betterauth {
class BetterAuthClient;
class CookieStorage;
} // namespace velmora::betterauth
namespace velmora::tollwick {
class Tollwick;
}

namespace velmora::settings {

// What the account tab shows and does: who is signed in (the session's user, else the user the token
// store keeps), the sign-in and sign-out, the launch-at-login switch and the update check each
// appearance starts. Main thread.
class AccountSettingsModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)
    Q_PROPERTY(bool hasUser READ hasUser NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString imageURL READ imageURL NOTIFY changed)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(QString saveProblem READ saveProblem NOTIFY saveProblemChanged)
    Q_PROPERTY(QString signInNotKept READ signInNotKept NOTIFY signInNotKeptChanged)
public:
    static constexpr const char* kAuthRedirectURI = "velmora://ott";

    // Without an updater the appearance checks nothing.
    AccountSettingsModel(
        betterauth::BetterAuthClient& client, tollwick::Tollwick* updater, QObject* parent = nullptr);

    // The button follows the session alone.
    bool hasSession() const;
    bool hasUser() const;
    // The user's name, or the e-mail address when the name is empty.
    QString displayName() const;
    QString email() const;
    // The first image address of the session user and the token user.
    QString imageURL() const;
    const std::optional<betterauth::User>& tokenUser() const { return m_tokenUser; }

    bool launchAtLogin() const;
    // Installs or removes the autostart entry on the files worker; a failure leaves the switch as the
    // user set it until the next appearance brings it in line with the file, and is said by
    // saveProblem() once it is known.
    void setLaunchAtLogin(bool enabled);

    // What the user changed here and could not be kept, for the tab to say: the autostart entry that
    // could not be written, else the settings file that was not read at the start (and so is never
    // written in this run), else the one that could not be written (a full disk). Empty when all is
    // stored; a later change that succeeds clears a failed write.
    QString saveProblem() const;

    // The tab came on screen: brings the switch in line with the autostart entry, starts an update
    // check and reads the token user again.
    void appear();
    void refreshTokenUser();

    // Browser sign-in through the account client; signInFinished() when it has ended.
    void signIn();
    // The account's sign-in, or its sign-out, is held in memory only, since the keyring cannot be read
    // or written: which, why in the keyring's words with what the user can do about it, and that it is
    // saved once the keyring lets it. Once nothing is held: a held one that was not saved, or was saved
    // and then written over, since another Velmora saved a newer change of the account meanwhile, or
    // that was saved without knowing whether what the keyring held was newer (until the next sign-in
    // or sign-out). Else the stored sign-in a locked keyring keeps from being read (signInNotRead()).
    // Empty while every change is kept as it was made.
    QString signInNotKept() const;

    // The sign-in an earlier run stored cannot be read, since the keyring is locked (the start's unlock
    // prompt was dismissed): that it is there, why the account cannot be used, and that it is read once
    // the keyring is unlocked. Part of signInNotKept(); empty otherwise.
    QString signInNotRead() const;

    // What is held (or the sign-in not read) waits for the keyring to be unlocked (it is locked, or the user
    // dismissed its unlock): the tab offers to unlock it.
    bool offersUnlock() const;
    // Whether the keyring's unlock prompt asked for here is open.
    bool unlocking() const { return m_unlocking; }
    // Asks the user to unlock the keyring with its own prompt; what is held is saved once it is.
    // unlockFinished() when the user answered.
    void unlockKeyring();

    // Why the last sign-in pressed here did not sign in, in words; empty while none failed. A new
    // sign-in clears it.
    QString signInError() const { return m_signInError; }
    // Sign-out: the server's answer does not matter; the local token is cleared, the session
    // reloaded, the token user read again and "BetterAuthSignedOut" posted.
    void signOut();

Q_SIGNALS:
    void changed();
    void launchAtLoginChanged();
    void saveProblemChanged();
    void signInFinished();
    void signInErrorChanged();
    void signInNotKeptChanged();
    void signOutFinished();
    void unlockingChanged();
    void unlockFinished();

private:
    betterauth::BetterAuthClient& m_client;
    // The client's cookie jar, when its transport has one.
    QPointer<betterauth::CookieStorage> m_cookies;
    tollwick::Tollwick* m_updater;
    std::optional<betterauth::User> m_tokenUser;
    QString m_launchAtLoginProblem;
    // The switch's changes whose entry the files worker has not yet written or removed.
    int m_launchAtLoginWrites = 0;
    QString m_signInError;
    bool m_unlocking = false;
    // Each sign-in takes a number; only the newest may report.
    quint64 m_signInAttempt = 0;

    static QCoro::Task<void> runSignIn(
        QPointer<AccountSettingsModel> model, betterauth::BetterAuthClient* client, quint64 attempt);
    void setSignInError(const QString& error);
};

} // namespace velmora::settings
