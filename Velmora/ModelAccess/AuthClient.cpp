/*
 * Keeps the process's one account client and runs the browser sign-in on it. The first
 * authClient() call builds the client through makeAuthClient(), which also ties it to the keyring
 * holds of the token and, where there is a cookie jar, of the cookies. When a hold reports a
 * replaced or a late-read sign-in, the session is refreshed and a session-changed notification is
 * posted. browserSignIn() reports failure by throwing, and signInFailureText() turns such an
 * exception into words for the user.
 */
#include "Velmora/ModelAccess/AuthClient.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/ExternalURL.h"
#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/KeyringHold.h"
#include "BetterAuth/TokenAuth.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Platform/Network/RequestError.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

namespace velmora::modelaccess {

namespace {

// The pointer is allocated once and never freed, so no static destructor tears the client down
// while the process exits.
std::unique_ptr<betterauth::BetterAuthClient>& slot()
{
    static auto* client = new std::unique_ptr<betterauth::BetterAuthClient>;
    return *client;
}

// Turns the exception of openExternalURL() into the yes or no handed to the plugin; the reason
// goes to standard error, since the bool cannot carry it.
bool openSignInPage(const QUrl& url)
{
    try {
        betterauth::openExternalURL(url);
        return true;
    } catch (const betterauth::BetterAuthSwiftError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.errorDescription()));
        return false;
    }
}

} // namespace

QString withoutURLSecrets(const QString& text)
{
    // A match runs to the next whitespace, so punctuation directly after an address is taken as
    // part of it.
    static const QRegularExpression url(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.-]*://\S+)"));
    QString result;
    qsizetype last = 0;
    auto it = url.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        result += text.mid(last, match.capturedStart() - last);
        result += foundation::urlForLog(QUrl(match.captured()));
        last = match.capturedEnd();
    }
    result += text.mid(last);
    return result;
}

std::optional<QString> signInFailureText(std::exception_ptr error)
{
    using foundation::L;
    using Reason = betterauth::BrowserSignInError::Reason;
    // `error` must not be null: rethrowing a null exception_ptr is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const betterauth::BrowserSignInError& e) {
        switch (e.reason()) {
        case Reason::BrowserNotOpened:
            return L(QStringLiteral("sign_in_failed_browser"));
        case Reason::Refused:
            return L(QStringLiteral("sign_in_failed_refused"));
        case Reason::TimedOut:
            return L(QStringLiteral("sign_in_failed_timeout"));
        case Reason::Replaced:
            return std::nullopt;
        }
    } catch (const network::RequestError&) {
        return L(QStringLiteral("sign_in_failed_unreachable"));
    } catch (const betterauth::BetterAuthApiError& e) {
        // An error without a status counts as refused, as does one below 500: 503 blames the
        // server, 422 does not.
        if (e.status() && *e.status() >= 500)
            return L(QStringLiteral("sign_in_failed_server"));
        return L(QStringLiteral("sign_in_failed_refused"));
    } catch (...) {
    }
    // Errors that no typed catch above took end here with their own description, which may quote
    // an address.
    return foundation::LF(QStringLiteral("sign_in_failed_other_format"),
        { withoutURLSecrets(betterauth::describeError(error)) });
}

std::unique_ptr<betterauth::BetterAuthClient> makeAuthClient()
{
    betterauth::BrowserOTTPlugin plugin(&openSignInPage);
    auto client = std::make_unique<betterauth::BetterAuthClient>(
        BackendEnvironment::baseURL(), std::vector<betterauth::PluginFactory> { plugin });
    // A held sign-in or sign-out replaced by another Velmora's newer one leaves the stores with that
    // one: the session is asked for again, and whoever shows who is signed in looks again.
    const auto followReplaced = [session = &client->session()](const betterauth::KeyringHold* hold) {
        if (!hold->outcome() || hold->outcome()->end != betterauth::HeldEnd::Replaced)
            return;
        session->refreshSession();
        foundation::NotificationCenter::defaultCenter().post(
            QString(foundation::Notifications::BetterAuthSessionChanged));
    };
    const betterauth::KeyringHold* tokenHold = &betterauth::TokenAuth::sharedHold();
    // The client is the context object, so the connection ends with it and the captured session
    // pointer is not used after the client is gone.
    QObject::connect(tokenHold, &betterauth::KeyringHold::notKeptChanged, client.get(),
        [followReplaced, tokenHold] { followReplaced(tokenHold); });
    // The sign-in stored before this start, which the locked keyring kept from being read, has been read
    // once the user unlocked it: the account is signed in as before, and whoever shows it looks again.
    QObject::connect(
        tokenHold, &betterauth::KeyringHold::readAtLast, client.get(), [session = &client->session()] {
            session->refreshSession();
            foundation::NotificationCenter::defaultCenter().post(
                QString(foundation::Notifications::BetterAuthSessionChanged));
        });
    if (const auto* http = dynamic_cast<const betterauth::HTTPClient*>(client->httpClient().get());
        http && http->cookieJar()) {
        const betterauth::KeyringHold* cookieHold = &http->cookieJar()->hold();
        QObject::connect(
            cookieHold, &betterauth::KeyringHold::notKeptChanged, client.get(), [followReplaced, cookieHold] {
                // The token of the same sign-in, written late with the cookies, was most likely written
                // over with them: the account goes on as one, not with the older token.
                if (cookieHold->outcome() && cookieHold->outcome()->end == betterauth::HeldEnd::Replaced)
                    betterauth::TokenAuth::lookForNewerShared();
                // Comes after the token lookup, so that the session is not asked for again before
                // the newer token has been looked for.
                followReplaced(cookieHold);
            });
    }
    return client;
}

betterauth::BetterAuthClient& authClient()
{
    // Check and creation take no lock, which is enough only because callers stay on the main
    // thread. The returned reference is good until the slot is reset.
    auto& client = slot();
    if (!client)
        client = makeAuthClient();
    return *client;
}

void resetAuthClientForTesting()
{
    slot().reset();
}

QCoro::Task<void> browserSignIn(betterauth::BetterAuthClient* client, QString redirectURI)
{
    // `client` is dereferenced here and must not be null. This is a coroutine, so the throw below
    // reaches the caller when it awaits the task, not at the call.
    const std::shared_ptr<betterauth::BrowserOTT> plugin = betterauth::browserOTT(*client);
    if (!plugin)
        throw std::runtime_error("the browser sign-in is not available");
    betterauth::BrowserOTTStartSignInRequest request;
    request.redirect_uri = std::move(redirectURI);
    auto signIn = plugin->signIn(std::move(request));
    co_await std::move(signIn);
}

} // namespace velmora::modelaccess
