/*
 * Carries a browser sign-in from the start request to a stored bearer token. signIn posts the
 * start request, has the answered page opened by the decider or by BrowserOTTHandler, and suspends
 * until BrowserOTTDeepLinkCenter delivers the callback. It then checks that callback, exchanges
 * its one-time token, puts the bearer token to use, emits the signal and lastly saves the token on
 * the keyring worker. completeSignIn and exchange serve callers that drive the steps themselves;
 * they share the callback check and the exchange request with signIn, but the TokenAuth calls here
 * are made by signIn alone.
 */
#include "BetterAuthBrowserOTT/BrowserOTT.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/CallbackWait.h"
#include "BetterAuth/ClientUtilities.h"
#include "BetterAuth/Events.h"
#include "BetterAuth/ExternalURL.h"
#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/OAuthHandler.h"
#include "BetterAuth/TokenAuth.h"
#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"
#include "BetterAuthBrowserOTT/BrowserOTTHandler.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/Crypto.h"

#include <QStringList>

namespace velmora::betterauth {

namespace {

// One slot for the whole process, built on first use. BrowserOTTPlugin::create is static and has
// no factory object to read a decider from, so the constructor leaves it here.
URLDecider& deciderSlot()
{
    static URLDecider decider;
    return decider;
}

void trace(const QString& line)
{
    foundation::diag(QStringLiteral("[BrowserOTT] ") + line);
}

QString text(const std::optional<QString>& value)
{
    return value ? *value : QStringLiteral("nil");
}

// States and tokens never reach a line: only whether there is one.
QString presence(const std::optional<QString>& value)
{
    return value ? QStringLiteral("set") : QStringLiteral("nil");
}

QString pageForLog(const std::optional<QString>& url)
{
    return url ? foundation::urlForLog(QUrl(*url)) : QStringLiteral("nil");
}

// The QPointer turns null once the client is destroyed, and that becomes an exception here. The
// reference returned is good only while the client lives, so don't use it after a co_await; take
// what is needed from it first, as startSignIn does with the transport.
BetterAuthClient& requireClient(const QPointer<BetterAuthClient>& client)
{
    if (!client)
        throw BetterAuthSwiftError(QStringLiteral("Client deallocated"));
    return *client;
}

// The scheme of the redirect URI, as the callback scheme.
QString schemeOf(const std::optional<QString>& redirectURI)
{
    return callbackURLScheme(redirectURI);
}

// The callback's answer when it carries a one-time token and, where one is expected, the state
// of this sign-in; otherwise the refusal.
BrowserOTTCallback acceptedCallback(const QUrl& callbackURL, const std::optional<QString>& expectedState)
{
    BrowserOTTCallback callback = BrowserOTTCallback::read(callbackURL);
    // The error is looked at first, so a callback with "error=denied" and no token reports
    // "denied" and not the missing ott.
    if (callback.error)
        throw BrowserSignInError(BrowserSignInError::Reason::Refused, *callback.error);
    if (!callback.ott)
        throw BrowserSignInError(
            BrowserSignInError::Reason::Refused, QStringLiteral("Browser OTT: missing ott in callback"));
    // Without an expected state this check is skipped. With one, a callback that has no state at
    // all is refused too, since an empty optional never equals a set one.
    if (expectedState && callback.state != expectedState)
        throw BrowserSignInError(
            BrowserSignInError::Reason::Refused, QStringLiteral("Browser OTT: state mismatch"));
    return callback;
}

} // namespace

BrowserOTTCallback BrowserOTTCallback::read(const QUrl& url)
{
    // Filled by position: error, ott, state, in the order the struct declares them. All three have
    // the same type, so a changed order would still compile and mix them up.
    return BrowserOTTCallback { callbackQueryValue(url, QStringLiteral("error"), true),
        callbackQueryValue(url, QStringLiteral("ott"), true),
        callbackQueryValue(url, QStringLiteral("state"), true) };
}

BrowserOTT::BrowserOTT(BetterAuthClient& owner, URLDecider decider)
    : client(&owner)
    , urlDecider(std::move(decider))
{
}

QCoro::Task<APIResource<BrowserOTTStartSignInResponse>> BrowserOTT::startSignIn(
    BrowserOTTStartSignInRequest request)
{
    BetterAuthClient& owner = requireClient(client);
    // The shared pointer stays in the coroutine's frame until the answer is there, so the
    // transport outlives the request even if the account client goes away meanwhile. The action
    // passed along is what willSend and didReceive recognise the request by.
    std::shared_ptr<HTTPClientProtocol> transport = owner.httpClient();
    auto sending
        = transport->request<BrowserOTTStartSignInResponse>(routable(BetterAuthBrowserOTTRoute::startSignIn),
            encodable(std::move(request)), std::nullopt, actionStartSignIn);
    co_return co_await std::move(sending);
}

// The bare exchange request, without a signal. exchange wraps it to announce the sign-in on
// success; signIn calls it directly because the token has to be in place before anyone hears of
// it.
QCoro::Task<APIResource<BrowserOTTExchangeResponse>> BrowserOTT::sendExchange(
    QString ott, std::optional<QString> state)
{
    BetterAuthClient& owner = requireClient(client);
    std::shared_ptr<HTTPClientProtocol> transport = owner.httpClient();
    auto sending
        = transport->request<BrowserOTTExchangeResponse>(routable(BetterAuthBrowserOTTRoute::exchange),
            encodable(BrowserOTTExchangeRequest { ott, state }), std::nullopt, actionExchange);
    co_return co_await std::move(sending);
}

QCoro::Task<APIResource<BrowserOTTExchangeResponse>> BrowserOTT::exchange(
    QString ott, std::optional<QString> state)
{
    // This function is no coroutine, so a destroyed client throws at the call itself and not when
    // the task is awaited.
    requireClient(client);
    return SignalBus::perform(sendExchange(std::move(ott), std::move(state)), Signal::signIn);
}

QCoro::Task<APIResource<BrowserOTTExchangeResponse>> BrowserOTT::completeSignIn(
    QUrl callbackURL, std::optional<QString> expectedState)
{
    requireClient(client);
    const BrowserOTTCallback callback = acceptedCallback(callbackURL, expectedState);
    // The state sent on is the one the callback carried. When no state was expected it goes to the
    // server as it came, or is left out if there was none.
    auto exchanging = exchange(*callback.ott, callback.state);
    co_return co_await std::move(exchanging);
}

QCoro::Task<APIResource<BrowserOTTExchangeResponse>> BrowserOTT::signIn(BrowserOTTStartSignInRequest request)
{
    QPointer<BetterAuthClient> owner = client;
    requireClient(owner);
    // A state of our own, so that only the browser this sign-in sent can complete it.
    if (!request.state)
        request.state = base64URLEncoded(security::secureRandomBytes(32));
    // Both values are copied out before the request is moved into startSignIn; the scheme and the
    // expected state are derived from them after the answer.
    const std::optional<QString> sentState = request.state;
    const std::optional<QString> redirectURI = request.redirect_uri;
    trace(QStringLiteral("start-sign-in request: redirect_uri= %1 state= %2")
              .arg(text(redirectURI), presence(sentState)));

    // Declared outside the try block so that the answer outlives it. The catch only adds a trace
    // line and rethrows, so the caller gets the original exception.
    std::optional<APIResource<BrowserOTTStartSignInResponse>> started;
    try {
        auto starting = startSignIn(std::move(request));
        started.emplace(co_await std::move(starting));
    } catch (...) {
        trace(QStringLiteral("start-sign-in failed: %1").arg(describeError(std::current_exception())));
        throw;
    }
    const BrowserOTTStartSignInResponse answer = started->data;
    trace(QStringLiteral("start-sign-in response: redirect= %1 url= %2 state= %3")
              .arg(answer.redirect ? QStringLiteral("true") : QStringLiteral("false"), pageForLog(answer.url),
                  presence(answer.state)));
    // Both are needed: a URL with redirect false is refused just like redirect true without a URL.
    if (!answer.redirect || !answer.url)
        throw BrowserSignInError(
            BrowserSignInError::Reason::Refused, QStringLiteral("Browser OTT: missing redirect URL"));

    BrowserOTTHandler handler;
    const QString scheme = schemeOf(redirectURI);
    // Only the program's own scheme comes back from the browser; any other would never arrive.
    if (scheme != QLatin1String(kCallbackScheme))
        throw BetterAuthSwiftError(QStringLiteral("Browser OTT: only %1: callback URLs reach this program")
                                       .arg(QLatin1String(kCallbackScheme)));
    trace(QStringLiteral("using callback scheme: %1").arg(scheme));
    // A state in the server's answer takes precedence over the one sent: if "a" was sent and "b"
    // came back, the callback must carry "b". sentState is always set by now, because a missing
    // one was generated above.
    const QString expectedState = answer.state ? *answer.state : *sentState;

    QUrl callbackURL;
    const QUrl page(*answer.url, QUrl::StrictMode);
    // The decider is asked only about a valid page with a scheme. When it returns true it has
    // opened the page, so only the wait is left. In every other case the handler takes over: it
    // opens the page itself, or throws for an invalid one.
    if (urlDecider && page.isValid() && !page.scheme().isEmpty() && urlDecider(page)) {
        auto waiting = BrowserOTTDeepLinkCenter::waitForCallback(scheme, expectedState);
        callbackURL = co_await std::move(waiting);
    } else {
        auto authenticating = handler.authenticate(*answer.url, scheme, expectedState);
        callbackURL = co_await std::move(authenticating);
    }
    trace(QStringLiteral("received callback: %1").arg(foundation::urlForLog(callbackURL)));

    // The deep-link center has matched scheme, host and state but looks at neither error nor ott.
    // A callback with the right state that reports an error therefore ends the wait and is refused
    // here.
    const BrowserOTTCallback callback = acceptedCallback(callbackURL, expectedState);

    trace(QStringLiteral("exchange request: state= %1").arg(presence(callback.state)));
    std::optional<APIResource<BrowserOTTExchangeResponse>> exchanged;
    try {
        auto exchanging = sendExchange(*callback.ott, callback.state);
        exchanged.emplace(co_await std::move(exchanging));
    } catch (...) {
        trace(QStringLiteral("exchange failed: %1").arg(describeError(std::current_exception())));
        throw;
    }
    // The token first, then the signal: the session store's refresh must carry the bearer header. It
    // serves this run from memory at once, so that neither the session nor who is shown waits for the
    // keyring, whose unlock prompt the user may leave open for as long as they like.
    const QString token = exchanged->data.token;
    // Copies, because the lambda below runs on the keyring worker and the response itself is moved
    // to the caller at the end.
    const User user = exchanged->data.user;
    TokenAuth::shared().useForThisRun(token, user);
    SignalBus::shared().emitSignal(Signal::signIn);
    // The keychain may wait on its unlock prompt: the token is kept on the keyring worker. One the
    // keyring refuses is held in memory and offered to it again: the sign-in serves for this run.
    auto saving = foundation::onKeyring(nullptr, [token, user] {
        TokenAuth::shared().save(token, user);
        TokenAuth::shared().enable();
        // True when the keyring refused the token and it is held in memory only.
        return TokenAuth::shared().notKept().has_value();
    });
    const foundation::Outcome<bool> saved = co_await std::move(saving);
    // A failed outcome ends the sign-in with an error, although the token is in use and the signal
    // is out by then. A refusal by the keyring arrives as the value true instead, gets a trace
    // line, and the sign-in succeeds.
    if (!saved) {
        const QString& reason = saved.reason();
        trace(QStringLiteral("exchange failed: the token could not be kept: %1").arg(reason));
        throw BetterAuthSwiftError(
            QStringLiteral("Signed in, but the account token could not be kept: %1").arg(reason));
    }
    if (saved.value())
        trace(QStringLiteral("the keyring did not take the token: it is held in memory until it does"));
    trace(QStringLiteral("exchange success: user= %1").arg(user.id));
    co_return std::move(*exchanged);
}

QCoro::Task<void> BrowserOTT::willSend(MiddlewareAction action, HTTPRequestContext& context)
{
    if (action == actionStartSignIn) {
        QString body = QStringLiteral("<no-body>");
        if (context.body) {
            // The body is serialized only to learn its size. A std::exception from that is dropped
            // and the line says "<no-body>", so that tracing does not stop the request.
            try {
                body = QStringLiteral("<%1 bytes>").arg(json::serialize(context.body->toJson()).size());
            } catch (const std::exception&) {
            }
        }
        foundation::diag(QStringLiteral("[BrowserOTT][willSend] %1 %2 %3 %4")
                             .arg(action.name, context.method, context.path, body));
    } else if (action == actionExchange) {
        foundation::diag(
            QStringLiteral("[BrowserOTT][willSend] %1 %2 %3").arg(action.name, context.method, context.path));
    }
    // Makes the function a coroutine; nothing in it is awaited.
    co_return;
}

QCoro::Task<void> BrowserOTT::didReceive(MiddlewareAction action, HTTPResponseContext& context)
{
    if (action == actionStartSignIn) {
        // Only the header names are collected, because values may hold cookies: the line shows for
        // instance "content-type,set-cookie".
        QStringList names;
        for (const auto& header : context.urlResponse.headers)
            names << QString::fromLatin1(header.first);
        foundation::diag(QStringLiteral("[BrowserOTT][didReceive] %1 status= %2 headers= %3")
                             .arg(action.name)
                             .arg(context.urlResponse.statusCode)
                             .arg(names.join(QLatin1Char(','))));
        foundation::diag(
            QStringLiteral("[BrowserOTT][didReceive] body= <%1 bytes>").arg(context.bodyData.size()));
    } else if (action == actionExchange) {
        foundation::diag(QStringLiteral("[BrowserOTT][didReceive] %1 status= %2")
                             .arg(action.name)
                             .arg(context.urlResponse.statusCode));
    }
    co_return;
}

BrowserOTTPlugin::BrowserOTTPlugin() = default;

BrowserOTTPlugin::BrowserOTTPlugin(URLDecider urlDecider)
{
    // Replaces the decider for plugins created from now on. The default constructor leaves the
    // slot alone, so a decider set earlier stays in force.
    deciderSlot() = std::move(urlDecider);
}

std::shared_ptr<Pluggable> BrowserOTTPlugin::create(BetterAuthClient& client)
{
    // The plugin gets its own copy of the decider, so a later change of the slot does not reach
    // plugins that exist already.
    return std::make_shared<BrowserOTT>(client, deciderSlot());
}

std::shared_ptr<BrowserOTT> browserOTT(const BetterAuthClient& client)
{
    return client.pluginRegistry()->pluginIfPresent<BrowserOTT>(QString::fromLatin1(BrowserOTT::kId));
}

} // namespace velmora::betterauth
