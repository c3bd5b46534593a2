/*
 * Compares pairs of addresses and expects one origin exactly when scheme, host and effective port
 * agree; path and query play no part.
 */
#include "Platform/Network/RedirectRule.h"

#include <gtest/gtest.h>

using velmora::network::isSameOrigin;

TEST(RedirectRule, OriginIsSchemeHostAndPortWithTheSchemesDefaultPort)
{
    struct Case {
        const char* from;
        const char* to;
        bool same;
    };
    const Case cases[] = {
        { "https://api.example.com/v1/x", "https://api.example.com/v2/y?q=1", true },
        { "https://api.example.com/x", "https://api.example.com:443/x", true },
        { "http://127.0.0.1/x", "http://127.0.0.1:80/y", true },
        { "HTTPS://API.example.com/x", "https://api.example.com/x", true },
        { "https://api.example.com/x", "http://api.example.com/x", false },
        { "https://api.example.com/x", "https://api.example.com:8443/x", false },
        { "http://127.0.0.1:8080/x", "http://127.0.0.1:8081/x", false },
        { "http://127.0.0.1:8080/x", "http://localhost:8080/x", false },
        { "https://api.example.com/x", "https://evil.example.com/x", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isSameOrigin(QUrl(QString::fromUtf8(c.from)), QUrl(QString::fromUtf8(c.to))), c.same)
            << c.from << " -> " << c.to;
}
