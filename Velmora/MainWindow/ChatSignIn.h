#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velmora::mainwindow {

// The sign-in the chat asks for ("BetterAuthLoginRequestedFromChat"): the account client's browser
// sign-in with the return address "velmora://ott", then the stored user is read and
// "BetterAuthSessionChanged" announces the change, whether the sign-in worked or not, so that every
// window re-reads the account state; a failure is then reported in words (failed()). One flow at a
// time: a request while one waits for the browser starts nothing, since a second flow would only
// take the first one's place. Nothing is cancelled when the chat screen goes away. Main thread.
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

    // One flow, to its end: why it did not sign in, in words; none when it did, or when a newer
    // sign-in took its place.
    static QCoro::Task<std::optional<QString>> run();
    // A flow runs now.
    static bool isRunning();

Q_SIGNALS:
    // The flow this object started ended without signing in (after the announcement).
    void failed(const QString& message);
};

} // namespace velmora::mainwindow
