/*
 * Carries out the account calls: each one pairs a request record with its route, awaits the
 * transport and returns the typed answer, and some then announce the result on the SignalBus. A
 * failed request surfaces as an exception from the awaited task and skips the announcement, except
 * in signOut, which finishes its local work first. The calls work on their own shared pointer to
 * the transport, so a request in flight does not depend on the client staying alive. SignIn and
 * SignUp are helper objects that reach the client through a guarded pointer, and getSession is the
 * call that writes its answer into the session store.
 */
#include "BetterAuth/BetterAuthClient.h"

#include "BetterAuth/ClientUtilities.h"
#include "BetterAuth/Events.h"
#include "BetterAuth/OAuthHandler.h"
#include "BetterAuth/SocialSignIn.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/Worker.h"

namespace velmora::betterauth {

namespace {

// A QPointer turns null when its QObject is destroyed, so a helper that outlived the client ends
// up in the throw. The returned reference holds only until the next suspension, after which the
// client may be gone; callers therefore take the transport from it before their first co_await.
BetterAuthClient& requireClient(const QPointer<BetterAuthClient>& client)
{
    // Inside a coroutine this exception is stored in the task, so the caller meets it when
    // awaiting the result.
    if (!client)
        throw BetterAuthSwiftError(QStringLiteral("Client deallocated"));
    return *client;
}

} // namespace

// Members are initialized in the order the class declares them, not in the order listed here. The
// default HTTPClient reads m_baseUrl and m_pluginRegistry, so both must stay declared ahead of
// m_httpClient. A null httpClient selects that default; a supplied one is used as given and is not
// handed the registry here.
BetterAuthClient::BetterAuthClient(QUrl baseURL, std::vector<PluginFactory> plugins,
    std::shared_ptr<HTTPClientProtocol> httpClient, QObject* parent)
    : QObject(parent)
    , m_baseUrl(authBaseURL(baseURL))
    , m_pluginRegistry(std::make_shared<PluginRegistry>(std::move(plugins)))
    , m_httpClient(
          httpClient ? std::move(httpClient) : std::make_shared<HTTPClient>(m_baseUrl, m_pluginRegistry))
{
    m_session = new SessionStore(m_httpClient, this);
    // Plugins receive the client itself, so this runs after the transport and the session store
    // exist.
    m_pluginRegistry->activate(*this);
    // Passes the store's changes on as the client's own signals, first the general
    // objectWillChange and then the specific one. Using this as the context object drops the
    // connection when the client is destroyed. The two connections below work the same way.
    connect(m_session, &SessionStore::dataChanged, this, [this] {
        Q_EMIT objectWillChange();
        Q_EMIT sessionDataChanged();
    });
    connect(m_session, &SessionStore::isPendingChanged, this, [this] {
        Q_EMIT objectWillChange();
        Q_EMIT sessionPendingChanged();
    });
    connect(m_session, &SessionStore::errorChanged, this, [this] {
        Q_EMIT objectWillChange();
        Q_EMIT sessionErrorChanged();
    });
}

BetterAuthClient::~BetterAuthClient() = default;

// Created on first use and then reused, so repeated calls return the same object. The caller's
// shared pointer can outlive the client, and requireClient covers that case when a sign-in is
// started.
std::shared_ptr<BetterAuthClient::SignIn> BetterAuthClient::signIn()
{
    if (!m_signIn)
        m_signIn = std::make_shared<SignIn>(this);
    return m_signIn;
}

std::shared_ptr<BetterAuthClient::SignUp> BetterAuthClient::signUp()
{
    if (!m_signUp)
        m_signUp = std::make_shared<SignUp>(this);
    return m_signUp;
}

// A transport may have no cookie storage and then returns null, which is reported here like having
// no session cookie.
std::optional<QNetworkCookie> BetterAuthClient::sessionCookie() const
{
    if (CookieStorageProtocol* storage = m_httpClient->cookieStorage())
        return storage->sessionCookie();
    return std::nullopt;
}

// The route can be answered by a plugin instead of with a plain sign-in, so the data in the result
// is an optional: check it before reading the user or the token.
QCoro::Task<APIResource<std::optional<SignInEmailResponse>, SignInContext>> BetterAuthClient::SignIn::email(
    SignInEmailRequest request)
{
    BetterAuthClient& owner = requireClient(client);
    std::shared_ptr<HTTPClientProtocol> transport = owner.httpClient();
    auto sending = transport->request<PluginOptional<SignInEmailResponse>, SignInContext>(
        routable(BetterAuthRoute::signInEmail), encodable(std::move(request)), std::nullopt,
        MiddlewareAction::signInEmail());
    auto answer = unwrapPluginOptional(co_await std::move(sending));
    // Reached only if the request did not throw, so listeners are not told of a sign-in whose
    // request failed.
    SignalBus::shared().emitSignal(Signal::signIn);
    co_return answer;
}

// Signs in either with a token the caller already holds, in one request, or through the browser,
// in a request followed by a web step. The helper's client member is read again after the first
// co_await, so the caller must keep the SignIn object alive until the task has finished.
QCoro::Task<APIResource<SignInSocialResponse>> BetterAuthClient::SignIn::social(SignInSocialRequest request)
{
    BetterAuthClient& owner = requireClient(client);
    std::shared_ptr<HTTPClientProtocol> transport = owner.httpClient();
    // Noted now because the record is moved into the transport below, and the decision about the
    // web step comes after that.
    const bool hasIdToken = request.idToken.has_value();
    // The browser comes back to the callback URL with this sign-in's state, which its callback must carry.
    const std::optional<QString> state = hasIdToken ? std::nullopt : addCallbackState(request.callbackURL);
    // Copied after addCallbackState has seen the member and before the move, so the web step works
    // with the same callback URL that was sent.
    const std::optional<QString> callbackURL = request.callbackURL;
    auto sending = transport->requestBody<SignInSocialResponse>(
        routable(BetterAuthRoute::signInSocial), encodable(std::move(request)));
    auto answer = co_await std::move(sending);
    // All three conditions matter. With an id token there is no state to match, and without an
    // engaged url there is nothing to open; in both cases the first answer is the final one.
    if (!hasIdToken && answer.data.redirect && answer.data.url) {
        auto webStep = webSignIn(client, *answer.data.url, callbackURL, state);
        co_await std::move(webStep);
    }
    // Comes after the web step, so a browser sign-in that throws is not announced.
    SignalBus::shared().emitSignal(Signal::signIn);
    co_return answer;
}

QCoro::Task<APIResource<SignUpEmailResponse>> BetterAuthClient::SignUp::email(SignUpEmailRequest request)
{
    BetterAuthClient& owner = requireClient(client);
    std::shared_ptr<HTTPClientProtocol> transport = owner.httpClient();
    auto sending = transport->requestBody<SignUpEmailResponse>(
        routable(BetterAuthRoute::signUpEmail), encodable(std::move(request)));
    auto answer = co_await std::move(sending);
    SignalBus::shared().emitSignal(Signal::signUp);
    co_return answer;
}

QCoro::Task<APIResource<SignOutResponse>> BetterAuthClient::signOut()
{
    // Held locally because the cookies are cleared after two suspensions, by which time the client
    // may no longer exist.
    std::shared_ptr<HTTPClientProtocol> transport = m_httpClient;
    std::optional<APIResource<SignOutResponse>> answer;
    std::exception_ptr failure;
    try {
        auto sending = transport->request<SignOutResponse>(routable(BetterAuthRoute::signOut));
        answer.emplace(co_await std::move(sending));
    } catch (...) {
        // The language does not allow co_await inside a catch handler, so the exception is kept
        // here and the clean-up runs as ordinary code after it.
        failure = std::current_exception();
    }
    // Signed out here whatever the server said: an offline sign-out must not leave the bearer
    // token or the session cookie behind. The keychain can wait for an unlock prompt.
    auto clearing = foundation::onKeyring(nullptr, [] { TokenAuth::shared().clear(); });
    co_await std::move(clearing);
    if (CookieStorageProtocol* storage = transport->cookieStorage())
        storage->removeCookiesSinceDate(QDateTime::currentDateTimeUtc());
    SignalBus::shared().emitSignal(Signal::signout);
    // Rethrown only after the clean-up and the signal. The caller can thus see an exception, for
    // example when offline, although Signal::signout has already gone out.
    if (failure)
        std::rethrow_exception(failure);
    // With no failure stored, the emplace above has run, so the optional holds an answer here.
    co_return std::move(*answer);
}

// Fetches the session and stores it in the client as well as returning it. An answer without a
// session is stored too, as nullopt, while a request that throws leaves the stored session as it
// was.
QCoro::Task<APIResource<std::optional<Session>>> BetterAuthClient::getSession()
{
    QPointer<BetterAuthClient> self(this);
    std::shared_ptr<HTTPClientProtocol> transport = m_httpClient;
    auto sending = transport->request<std::optional<Session>>(routable(BetterAuthRoute::getSession));
    auto answer = co_await std::move(sending);
    // The client may have been destroyed during the await. The store is then skipped, but the
    // caller still gets the answer.
    if (self)
        self->m_session->setSession(answer.data);
    co_return answer;
}

namespace {

// Takes its arguments by value because a coroutine keeps copies of them in its frame; a reference
// could dangle once the calling method has returned. T appears only in the result and must be
// named at the call, while R is deduced from the record.
template <typename T, typename R>
QCoro::Task<APIResource<T>> postBody(
    std::shared_ptr<HTTPClientProtocol> transport, BetterAuthRoute route, R request)
{
    auto sending = transport->requestBody<T>(routable(route), encodable(std::move(request)));
    co_return co_await std::move(sending);
}

// Receives the body already encoded as AnyEncodable, so it needs no second type parameter. The
// signal is sent after the answer has arrived and before the caller resumes.
template <typename T>
QCoro::Task<APIResource<T>> postBodyEmitting(
    std::shared_ptr<HTTPClientProtocol> transport, BetterAuthRoute route, AnyEncodable body, Signal signal)
{
    auto sending = transport->requestBody<T>(routable(route), std::move(body));
    auto answer = co_await std::move(sending);
    SignalBus::shared().emitSignal(signal);
    co_return answer;
}

// For routes that take no input: neither a body nor a query record is passed to the transport.
template <typename T>
QCoro::Task<APIResource<T>> routeOnly(std::shared_ptr<HTTPClientProtocol> transport, BetterAuthRoute route)
{
    auto sending = transport->request<T>(routable(route));
    co_return co_await std::move(sending);
}

} // namespace

// Not a coroutine itself: it starts the helper and returns its task. The helper has its own copy
// of the transport pointer, so nothing uses this client after the call returns. The other one-line
// methods below follow the same pattern.
QCoro::Task<APIResource<ForgetPasswordResponse>> BetterAuthClient::forgetPassword(
    ForgetPasswordRequest request)
{
    return postBody<ForgetPasswordResponse>(
        m_httpClient, BetterAuthRoute::forgetPassword, std::move(request));
}

QCoro::Task<APIResource<ResetPasswordResponse>> BetterAuthClient::resetPassword(ResetPasswordRequest request)
{
    return postBody<ResetPasswordResponse>(m_httpClient, BetterAuthRoute::resetPassword, std::move(request));
}

// Written out in full because its record goes through requestQuery, which the shared helpers do
// not use, and because a signal follows.
QCoro::Task<APIResource<VerifyEmailResponse>> BetterAuthClient::verifyEmail(VerifyEmailRequest request)
{
    std::shared_ptr<HTTPClientProtocol> transport = m_httpClient;
    auto sending = transport->requestQuery<VerifyEmailResponse>(
        routable(BetterAuthRoute::verifyEmail), encodable(std::move(request)));
    auto answer = co_await std::move(sending);
    SignalBus::shared().emitSignal(Signal::verifyEmail);
    co_return answer;
}

QCoro::Task<APIResource<SendVerificationEmailResponse>> BetterAuthClient::sendVerificationEmail(
    SendVerificationEmailRequest request)
{
    return postBody<SendVerificationEmailResponse>(
        m_httpClient, BetterAuthRoute::sendVerificationEmail, std::move(request));
}

QCoro::Task<APIResource<ChangeEmailResponse>> BetterAuthClient::changeEmail(ChangeEmailRequest request)
{
    return postBody<ChangeEmailResponse>(m_httpClient, BetterAuthRoute::changeEmail, std::move(request));
}

// The answer may carry a token; this method hands it to the caller and does not act on it.
QCoro::Task<APIResource<ChangePasswordResponse>> BetterAuthClient::changePassword(
    ChangePasswordRequest request)
{
    return postBody<ChangePasswordResponse>(
        m_httpClient, BetterAuthRoute::changePassword, std::move(request));
}

QCoro::Task<APIResource<UpdateUserResponse>> BetterAuthClient::updateUser(UpdateUserRequest request)
{
    return postBodyEmitting<UpdateUserResponse>(
        m_httpClient, BetterAuthRoute::updateUser, encodable(std::move(request)), Signal::updateUser);
}

// Announces the deletion with its own signal. Clearing the keychain token and the cookies is part
// of signOut and is not done here.
QCoro::Task<APIResource<DeleteUserResponse>> BetterAuthClient::deleteUser(DeleteUserRequest request)
{
    return postBodyEmitting<DeleteUserResponse>(
        m_httpClient, BetterAuthRoute::deleteUser, encodable(std::move(request)), Signal::deleteUser);
}

// Has the same members in its records as forgetPassword, but the route tags make them separate
// types, so a request built for one does not compile with the other.
QCoro::Task<APIResource<RequestPasswordResetResponse>> BetterAuthClient::requestPasswordReset(
    RequestPasswordResetRequest request)
{
    return postBody<RequestPasswordResetResponse>(
        m_httpClient, BetterAuthRoute::requestPasswordReset, std::move(request));
}

QCoro::Task<APIResource<std::vector<SessionData>>> BetterAuthClient::listSessions()
{
    return routeOnly<std::vector<SessionData>>(m_httpClient, BetterAuthRoute::listSessions);
}

QCoro::Task<APIResource<RevokeSessionResponse>> BetterAuthClient::revokeSession(RevokeSessionRequest request)
{
    return postBody<RevokeSessionResponse>(m_httpClient, BetterAuthRoute::revokeSession, std::move(request));
}

QCoro::Task<APIResource<RevokeSessionsResponse>> BetterAuthClient::revokeSessions()
{
    return routeOnly<RevokeSessionsResponse>(m_httpClient, BetterAuthRoute::revokeSessions);
}

// Neither this nor the other revoke calls update the session store; call getSession afterwards to
// bring it up to date.
QCoro::Task<APIResource<RevokeOtherSessionsResponse>> BetterAuthClient::revokeOtherSessions()
{
    return routeOnly<RevokeOtherSessionsResponse>(m_httpClient, BetterAuthRoute::revokeOtherSessions);
}

// Unlike the social sign-in this adds no callback state and runs no web step, so a url in the
// answer is for the caller to open.
QCoro::Task<APIResource<LinkSocialResponse>> BetterAuthClient::linkSocial(LinkSocialRequest request)
{
    return postBody<LinkSocialResponse>(m_httpClient, BetterAuthRoute::linkSocial, std::move(request));
}

QCoro::Task<APIResource<std::vector<Account>>> BetterAuthClient::listAccounts()
{
    return routeOnly<std::vector<Account>>(m_httpClient, BetterAuthRoute::listAccounts);
}

QCoro::Task<APIResource<UnlinkAccountResponse>> BetterAuthClient::unlinkAccount(UnlinkAccountRequest request)
{
    return postBody<UnlinkAccountResponse>(m_httpClient, BetterAuthRoute::unlinkAccount, std::move(request));
}

// The request has the same shape as getAccessToken's, and the tag in its type is what keeps the
// two routes from being mixed up.
QCoro::Task<APIResource<RefreshTokenResponse>> BetterAuthClient::refreshToken(RefreshTokenRequest request)
{
    return postBody<RefreshTokenResponse>(m_httpClient, BetterAuthRoute::refreshToken, std::move(request));
}

QCoro::Task<APIResource<GetAccessTokenResponse>> BetterAuthClient::getAccessToken(
    GetAccessTokenRequest request)
{
    return postBody<GetAccessTokenResponse>(
        m_httpClient, BetterAuthRoute::getAccessToken, std::move(request));
}

QCoro::Task<APIResource<AccountInfoResponse>> BetterAuthClient::accountInfo(AccountInfoRequest request)
{
    return postBody<AccountInfoResponse>(m_httpClient, BetterAuthRoute::accountInfo, std::move(request));
}

} // namespace velmora::betterauth
