#pragma once

#include "BetterAuth/APIResource.h"
#include "BetterAuth/AuthRecords.h"
#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/PluginRegistry.h"
#include "BetterAuth/SessionStore.h"

#include <QCoroTask>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

namespace velmora::betterauth {

// The account client: the one object through which the program talks to its account server. It
// owns the transport, the plugin registry and the session store, and re-announces every change of
// the store as its own. Main thread only.
class BetterAuthClient : public QObject {
    Q_OBJECT
public:
    // Sign-in operations; they hold the client weakly and fail with "Client deallocated" once it is gone.
    class SignIn {
    public:
        explicit SignIn(BetterAuthClient* client)
            : client(client)
        {
        }
        QCoro::Task<APIResource<std::optional<SignInEmailResponse>, SignInContext>> email(
            SignInEmailRequest request);
        QCoro::Task<APIResource<SignInSocialResponse>> social(SignInSocialRequest request);

        QPointer<BetterAuthClient> client;
    };
    class SignUp {
    public:
        explicit SignUp(BetterAuthClient* client)
            : client(client)
        {
        }
        QCoro::Task<APIResource<SignUpEmailResponse>> email(SignUpEmailRequest request);

        QPointer<BetterAuthClient> client;
    };

    // `baseURL` is the server; its routes lie under "/api/auth" when it has no path. Without a
    // transport the client makes an HTTPClient with a CookieStorage over the keychain.
    BetterAuthClient(QUrl baseURL, std::vector<PluginFactory> plugins = {},
        std::shared_ptr<HTTPClientProtocol> httpClient = nullptr, QObject* parent = nullptr);
    ~BetterAuthClient() override;

    const QUrl& baseUrl() const { return m_baseUrl; }
    const std::shared_ptr<HTTPClientProtocol>& httpClient() const { return m_httpClient; }
    const std::shared_ptr<PluginRegistry>& pluginRegistry() const { return m_pluginRegistry; }
    SessionStore& session() const { return *m_session; }
    std::shared_ptr<SignIn> signIn();
    std::shared_ptr<SignUp> signUp();
    void setSignIn(std::shared_ptr<SignIn> signIn) { m_signIn = std::move(signIn); }
    void setSignUp(std::shared_ptr<SignUp> signUp) { m_signUp = std::move(signUp); }

    // The jar's session cookie, or none.
    std::optional<QNetworkCookie> sessionCookie() const;

    // Signs out at the server and, whatever it answers, here: the bearer token and every cookie are
    // dropped and `signout` is sent before the answer is returned or its error rethrown.
    QCoro::Task<APIResource<SignOutResponse>> signOut();
    // Fetches the session and puts it into the session store.
    QCoro::Task<APIResource<std::optional<Session>>> getSession();
    QCoro::Task<APIResource<ForgetPasswordResponse>> forgetPassword(ForgetPasswordRequest request);
    QCoro::Task<APIResource<ResetPasswordResponse>> resetPassword(ResetPasswordRequest request);
    QCoro::Task<APIResource<VerifyEmailResponse>> verifyEmail(VerifyEmailRequest request);
    QCoro::Task<APIResource<SendVerificationEmailResponse>> sendVerificationEmail(
        SendVerificationEmailRequest request);
    QCoro::Task<APIResource<ChangeEmailResponse>> changeEmail(ChangeEmailRequest request);
    QCoro::Task<APIResource<ChangePasswordResponse>> changePassword(ChangePasswordRequest request);
    QCoro::Task<APIResource<UpdateUserResponse>> updateUser(UpdateUserRequest request);
    QCoro::Task<APIResource<DeleteUserResponse>> deleteUser(DeleteUserRequest request);
    QCoro::Task<APIResource<RequestPasswordResetResponse>> requestPasswordReset(
        RequestPasswordResetRequest request);
    QCoro::Task<APIResource<std::vector<SessionData>>> listSessions();
    QCoro::Task<APIResource<RevokeSessionResponse>> revokeSession(RevokeSessionRequest request);
    QCoro::Task<APIResource<RevokeSessionsResponse>> revokeSessions();
    QCoro::Task<APIResource<RevokeOtherSessionsResponse>> revokeOtherSessions();
    QCoro::Task<APIResource<LinkSocialResponse>> linkSocial(LinkSocialRequest request);
    QCoro::Task<APIResource<std::vector<Account>>> listAccounts();
    QCoro::Task<APIResource<UnlinkAccountResponse>> unlinkAccount(UnlinkAccountRequest request);
    QCoro::Task<APIResource<RefreshTokenResponse>> refreshToken(RefreshTokenRequest request);
    QCoro::Task<APIResource<GetAccessTokenResponse>> getAccessToken(GetAccessTokenRequest request);
    QCoro::Task<APIResource<AccountInfoResponse>> accountInfo(AccountInfoRequest request);

Q_SIGNALS:
    // Once for every change of the session store.
    void objectWillChange();
    void sessionDataChanged();
    void sessionPendingChanged();
    void sessionErrorChanged();

private:
    QUrl m_baseUrl;
    std::shared_ptr<PluginRegistry> m_pluginRegistry;
    std::shared_ptr<HTTPClientProtocol> m_httpClient;
    std::shared_ptr<SignIn> m_signIn;
    std::shared_ptr<SignUp> m_signUp;
    SessionStore* m_session = nullptr;
};

} // namespace velmora::betterauth
