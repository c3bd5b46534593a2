/*
 * Checks the texts of APIError, the settings a ServiceConfig reports when no cache directory is
 * given, and the conversion between DefaultMode and its raw text. The tests share no fixture, and
 * none of them talks to a server.
 */
#include "VelmoraServiceKit/ServiceConfig.h"

#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

using namespace velmora::servicekit;

TEST(APIError, TextsNameTheCaseAndTheWrappedCause)
{
    struct Case {
        APIError error;
        const char* expected;
    };
    // A wrapping error puts its own prefix before the inner error's text, so network around
    // httpStatus(503) reads "Network error: HTTP error: 503".
    const Case cases[] = {
        { APIError::httpStatus(404), "HTTP error: 404" },
        { APIError::invalidURL(), "Invalid URL" },
        { APIError::emptyCache(), "Cached data unavailable" },
        { APIError::network(std::make_exception_ptr(APIError::emptyCache())),
            "Network error: Cached data unavailable" },
        { APIError::network(std::make_exception_ptr(APIError::httpStatus(503))),
            "Network error: HTTP error: 503" },
        { APIError::decoding(std::make_exception_ptr(std::runtime_error("bad"))), "Decoding error: bad" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.localizedDescription().toStdString(), c.expected);
        EXPECT_STREQ(c.error.what(), c.expected);
    }
}

TEST(ServiceConfig, DefaultCacheDirectoryIsUnderTheUserCacheAndNotCreated)
{
    velmora::test::TempHome home;
    // The std::nullopt stands where a cache directory could be given and makes the configuration
    // derive its own.
    const ServiceConfig config(QUrl(QStringLiteral("https://velmora.app")), nullptr, std::nullopt, 43200,
        true, true, std::make_shared<SystemDateProvider>());
    EXPECT_EQ(config.cacheDirectory(), home.cacheHome() + QStringLiteral("/velmora/VelmoraServiceKit"));
    // Checked after the path has been read, so neither building the configuration nor asking for
    // the directory may create it.
    EXPECT_FALSE(QFileInfo::exists(config.cacheDirectory()));
    EXPECT_EQ(config.cacheTTL(), 43200);
    EXPECT_TRUE(config.enableETag());
    EXPECT_TRUE(config.allowStaleOnError());
    EXPECT_EQ(config.httpClientSession(), nullptr);
}

TEST(ServiceConfig, DefaultModeRoundTripsItsRawText)
{
    EXPECT_EQ(ServiceConfig::rawValue(ServiceConfig::DefaultMode::Effective), QStringLiteral("effective"));
    EXPECT_EQ(ServiceConfig::defaultModeFromRaw(QStringLiteral("exact")), ServiceConfig::DefaultMode::Exact);
    // Matching is case-sensitive, and an unknown text gives no value instead of a fallback mode.
    EXPECT_EQ(ServiceConfig::defaultModeFromRaw(QStringLiteral("Exact")), std::nullopt);
}
