#pragma once

#include "BetterAuth/ExternalURL.h"
#include "BetterAuth/OAuthHandler.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "BetterAuthBrowserOTT/BrowserOTTDeepLinkCenter.h"
#include "Velmora/ModelAccess/AuthClient.h"
#include "Velmora/ModelAccess/BackendEnvironment.h"
#include "tests/BetterAuth/AccountFixture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace velmora::test {

// Plays the user's browser: opens a page by fetching it, takes the Location it redirects to and
// hands that URL (or the URLs `deliver` makes of it) to the program, one on each later turn of the
// loop. A page takes the `deliver` that was set when it opened: a test may set another one for the
// next sign-in while the page of this one is still loading.
class StandInBrowser {
public:
    using Deliver = std::function<QList<QUrl>(const QUrl&)>;
    Deliver deliver = [](const QUrl& url) { return QList<QUrl> { url }; };
    QList<QUrl> opened;
    QList<QUrl> redirects;

    bool open(const QUrl& url)
    {
        opened << url;
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = m_manager.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, pageDeliver = deliver] {
            reply->deleteLater();
            const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
            if (location.isEmpty())
                return;
            redirects << location;
            handInTurns(pageDeliver(location));
        });
        return true;
    }

private:
    static void handInTurns(QList<QUrl> urls)
    {
        if (urls.isEmpty())
            return;
        QTimer::singleShot(0, [urls]() mutable {
            betterauth::BrowserOTTDeepLinkCenter::handle(urls.takeFirst());
            handInTurns(std::move(urls));
        });
    }

    QNetworkAccessManager m_manager;
};

// The application's client (made as the program makes it) against the fake account server, with
// the stand-in browser in place of the system's.
class BrowserSignInFixture : public AccountFixture {
protected:
    BrowserSignInFixture()
    {
        betterauth::setExternalURLOpenerForTesting([this](const QUrl& url) { return browser.open(url); });
        foundation::UserDefaults::standard().set(
            QString::fromLatin1(modelaccess::BackendEnvironment::kBaseURLOverrideKey),
            server.baseURL().toString());
        client = modelaccess::makeAuthClient();
    }
    ~BrowserSignInFixture() override
    {
        client.reset();
        betterauth::setExternalURLOpenerForTesting(nullptr);
        betterauth::BrowserOTTDeepLinkCenter::setTimeoutForTesting(std::nullopt);
        betterauth::OAuthHandler::setTimeoutForTesting(std::nullopt);
    }

    static betterauth::BrowserOTTStartSignInRequest appRequest()
    {
        betterauth::BrowserOTTStartSignInRequest request;
        request.redirect_uri = QStringLiteral("velmora://ott");
        return request;
    }
    QCoro::Task<betterauth::APIResource<betterauth::BrowserOTTExchangeResponse>> signIn()
    {
        return betterauth::browserOTT(*client)->signIn(appRequest());
    }

    StandInBrowser browser;
};

// The callback URL with one query item replaced (or removed when the value is empty).
inline QUrl withItem(const QUrl& url, const QString& name, const std::optional<QString>& value)
{
    QUrlQuery query(url);
    query.removeAllQueryItems(name);
    if (value)
        query.addQueryItem(name, *value);
    QUrl changed = url;
    changed.setQuery(query);
    return changed;
}

} // namespace velmora::test
