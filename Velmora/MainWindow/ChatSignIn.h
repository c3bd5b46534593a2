#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>

namespace velmora::mainwindow {

// The sign-in the chat asks for ("BetterAuthLoginRequestedFromChat"): the account client's browser
// sign-in with the return address "velmora://ott", then the stored user is read and
// "BetterAuthSessionChanged" announces the change, whether the sign-in worked or not, so that every
// window re-reads the account state. Each request runs one flow of its own; nothing is cancelled when
// the chat screen goes away. Main thread.
class ChatSignIn final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kRedirectURI = "velmora://ott";

    // The browser sign-in: starts it with the return address, opens the page, waits for the return
    // and exchanges its one-time token; throws on failure. Without one set, the process's account
    // client (`modelaccess::authClient()`) signs in through its browser one-time-token plugin.
    using BrowserSignIn = std::function<QCoro::Task<void>(QString redirectURI)>;
    static void setBrowserSignIn(BrowserSignIn signIn);
    static bool hasBrowserSignIn();

    // Observes the chat's sign-in requests for as long as this object lives.
    explicit ChatSignIn(QObject* parent = nullptr);

    // One flow, to its end.
    static QCoro::Task<void> run();
};

} // namespace velmora::mainwindow
