#include "Packages/Tollwick/URLRequestProxy.h"

#include <gtest/gtest.h>

using namespace velmora::tollwick;

namespace {
class PrefixProxy : public URLRequestProxy {
public:
    QString mapString(const QString& string) const override
    {
        return QStringLiteral("https://mirror.test/") + string;
    }
};
class BrokenProxy : public URLRequestProxy {
public:
    QString mapString(const QString&) const override { return QStringLiteral("::"); }
};
} // namespace

TEST(URLRequestProxy, ApplyBuildsAPlainGetForTheMappedURL)
{
    QNetworkRequest request(QUrl(QStringLiteral("https://api.github.com/repos/o/r/releases")));
    request.setRawHeader("Authorization", "token x");
    request.setTransferTimeout(5);

    const QNetworkRequest unchanged = URLRequestProxy().apply(request);
    EXPECT_EQ(unchanged.url(), request.url());
    EXPECT_EQ(unchanged.transferTimeout(), 60000);
    EXPECT_TRUE(unchanged.rawHeaderList().isEmpty()) << "headers are not carried over";

    // Overriding mapString alone changes what apply() sends.
    EXPECT_EQ(PrefixProxy().apply(request).url().toString(),
        QStringLiteral("https://mirror.test/https://api.github.com/repos/o/r/releases"));
}

TEST(URLRequestProxy, RequestWithoutURLOrUnparsableMappingIsInvalid)
{
    EXPECT_THROW(URLRequestProxy().apply(QNetworkRequest()), TollwickProxyError);
    try {
        BrokenProxy().mapUrl(QUrl(QStringLiteral("https://api.github.com/")));
        ADD_FAILURE() << "expected a failure";
    } catch (const TollwickProxyError& error) {
        EXPECT_EQ(error, TollwickProxyError(TollwickProxyError::Kind::InvalidURL));
    }
}

TEST(URLRequestProxy, TheRequestHelpersPassOnDropOrIgnoreAFailure)
{
    QNetworkRequest request(QUrl(QStringLiteral("https://api.github.com/repos/o/r/releases")));
    request.setRawHeader("Accept", "application/json");
    const QString mapped = QStringLiteral("https://mirror.test/https://api.github.com/repos/o/r/releases");
    const PrefixProxy prefix;
    const BrokenProxy broken;

    EXPECT_EQ(proxied(request, prefix).url().toString(), mapped);
    EXPECT_THROW(proxied(request, broken), TollwickProxyError);

    EXPECT_EQ(proxiedIfPossible(request, &prefix)->url().toString(), mapped);
    EXPECT_FALSE(proxiedIfPossible(request, &broken));
    EXPECT_FALSE(proxiedIfPossible(request, nullptr));

    EXPECT_EQ(proxiedOrUnchanged(request, &prefix).url().toString(), mapped);
    for (const URLRequestProxy* proxy :
        { static_cast<const URLRequestProxy*>(&broken), static_cast<const URLRequestProxy*>(nullptr) }) {
        const QNetworkRequest sent = proxiedOrUnchanged(request, proxy);
        EXPECT_EQ(sent.url(), request.url());
        EXPECT_EQ(sent.rawHeader("Accept"), "application/json") << "the request goes out as it was";
    }
}
