#pragma once

#include "BetterAuth/APIResource.h"
#include "BetterAuth/BetterAuthClient.h"
#include "BetterAuth/Middleware.h"
#include "BetterAuthBrowserOTT/BrowserOTTRecords.h"

#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::betterauth {

// Asked to open the sign-in page; true when it opened it and the flow should wait for the callback.
using URLDecider = std::function<bool(const QUrl&)>;

// The browser sign-in: the user signs in on the account server's page in the browser, the server
// sends the browser back to "velmora://ott" with a one-time token, and the plugin exchanges it for
// the bearer token and user, which the token store keeps. Also the middleware that traces its own
// two requests ("[BrowserOTT]" lines, never with a token, a cookie, a state or a body).
class BrowserOTT : public Pluggable {
public:
    static constexpr const char* kId = "browserOTT";

    BrowserOTT(BetterAuthClient& client, URLDecider urlDecider = {});

    const MiddlewareAction actionStartSignIn { "browserOTTStartSignIn" };
    const MiddlewareAction actionExchange { "browserOTTExchange" };

    // The whole flow. A request without a state gets a fresh random one, and only a callback with
    // the expected state is taken. A token the keyring refuses is held in memory (TokenAuth::notKept())
    // and serves for this run; the session store hears `signIn` only once the token is in the store and
    // token mode is on.
    QCoro::Task<APIResource<BrowserOTTExchangeResponse>> signIn(BrowserOTTStartSignInRequest request);
    QCoro::Task<APIResource<BrowserOTTStartSignInResponse>> startSignIn(BrowserOTTStartSignInRequest request);
    // Requires the callback's state to equal the expected state whenever one is given.
    QCoro::Task<APIResource<BrowserOTTExchangeResponse>> completeSignIn(
        QUrl callbackURL, std::optional<QString> expectedState);
    // Sends `signIn` on success.
    QCoro::Task<APIResource<BrowserOTTExchangeResponse>> exchange(QString ott, std::optional<QString> state);

    QCoro::Task<void> willSend(MiddlewareAction action, HTTPRequestContext& context) override;
    QCoro::Task<void> didReceive(MiddlewareAction action, HTTPResponseContext& context) override;

    QPointer<BetterAuthClient> client;
    URLDecider urlDecider;

private:
    QCoro::Task<APIResource<BrowserOTTExchangeResponse>> sendExchange(
        QString ott, std::optional<QString> state);
};

// The factory the account client is given. Its decider (kept process-wide, as the factory's own
// setting) is handed to each plugin made afterwards.
class BrowserOTTPlugin {
public:
    BrowserOTTPlugin();
    explicit BrowserOTTPlugin(URLDecider urlDecider);

    static QString id() { return QString::fromLatin1(BrowserOTT::kId); }
    static std::shared_ptr<Pluggable> create(BetterAuthClient& client);

    operator PluginFactory() const { return PluginFactory { id(), &BrowserOTTPlugin::create }; }
};

// The client's browser sign-in plugin; nullptr when the client was made without it.
std::shared_ptr<BrowserOTT> browserOTT(const BetterAuthClient& client);

// The callback's query items as the sign-in reads them: the first item of each name.
struct BrowserOTTCallback {
    std::optional<QString> error;
    std::optional<QString> ott;
    std::optional<QString> state;

    static BrowserOTTCallback read(const QUrl& url);
};

} // namespace velmora::betterauth
