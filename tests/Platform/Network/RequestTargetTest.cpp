/*
 * Checks how a target, made of base address, path, task and headers, becomes a URL and then a
 * request, without any network. The URL tests compare the encoded text, while the build tests look
 * at either a finished request with its body or an empty one with a failure text. A caller
 * therefore has to test the request for a value before using it.
 */
#include "Platform/Network/RequestTarget.h"

#include <gtest/gtest.h>

using namespace velmora::network;

TEST(RequestTarget, PathIsAppendedAsOneComponentAndQueryIsSortedAndEncoded)
{
    struct Case {
        const char* base;
        const char* path;
        QList<std::pair<QString, QString>> parameters;
        const char* expected;
    };
    // One slash joins base and path however they are written: /base/ plus api/x gives /base/api/x.
    // Parameters are ordered by name, so q, mode, provider come out as mode, provider, q.
    const Case cases[] = {
        { "https://velmora.app", "/api/public/models/available", { { "mode", "effective" } },
            "https://velmora.app/api/public/models/available?mode=effective" },
        { "https://velmora.app/", "/api/chat/title", {}, "https://velmora.app/api/chat/title" },
        { "http://127.0.0.1:8080/base/", "api/x", {}, "http://127.0.0.1:8080/base/api/x" },
        { "http://localhost:9/v1", "/api/x",
            { { "q", "gpt" }, { "mode", "exact" }, { "provider", "openai" } },
            "http://localhost:9/v1/api/x?mode=exact&provider=openai&q=gpt" },
        // Reserved characters of a value cannot end or split the item.
        { "http://h", "/p", { { "q", QStringLiteral("a&b=c#d+e f/é") } },
            "http://h/p?q=a%26b%3Dc%23d%2Be%20f%2F%C3%A9" },
    };
    for (const Case& c : cases) {
        Target target;
        target.baseURL = QUrl(QString::fromUtf8(c.base));
        target.path = QString::fromUtf8(c.path);
        // Without parameters the task is plain, and the expected URL then has no question mark.
        target.task = c.parameters.isEmpty() ? RequestTask::plain() : RequestTask::query(c.parameters);
        // Fully encoded text is needed here: QUrl's default form decodes some escapes for display
        // and would hide how the value was encoded.
        EXPECT_EQ(targetURL(target).toString(QUrl::FullyEncoded).toStdString(), c.expected)
            << c.base << c.path;
    }
}

TEST(RequestTarget, HeadersWithControlCharactersAreRefused)
{
    Target target;
    target.baseURL = QUrl(QStringLiteral("https://velmora.app"));
    target.path = QStringLiteral("/api/chat/title");
    // CR and LF would end this header and start a second one named X-Injected.
    target.headers = { { "Authorization", "Bearer abc\r\nX-Injected: 1" } };
    const BuiltRequest built = buildRequest(target);
    EXPECT_FALSE(built.request.has_value());
    EXPECT_FALSE(built.failure.isEmpty());
    // The failure text never carries the header's value.
    EXPECT_FALSE(built.failure.contains(QStringLiteral("Bearer")));

    // The same target with a clean value builds, which ties the refusal above to the control
    // characters alone.
    target.headers = { { "Authorization", "Bearer abc" } };
    EXPECT_TRUE(buildRequest(target).request.has_value());
}

TEST(RequestTarget, JsonBodyGetsAContentTypeUnlessTheTargetNamesOne)
{
    Target target;
    target.baseURL = QUrl(QStringLiteral("https://velmora.app"));
    target.path = QStringLiteral("/x");
    target.method = HttpMethod::Post;
    target.task = RequestTask::json(R"({"a":1})");
    BuiltRequest built = buildRequest(target);
    ASSERT_TRUE(built.request);
    EXPECT_EQ(built.request->rawHeader("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(built.body, QByteArray(R"({"a":1})"));

    // A Content-Type named by the target wins over the JSON default, so the charset part survives.
    target.headers = { { "Content-Type", "application/json; charset=utf-8" } };
    built = buildRequest(target);
    EXPECT_EQ(built.request->rawHeader("Content-Type"), QByteArray("application/json; charset=utf-8"));
}

TEST(RequestTarget, TargetWithoutUsableURLCannotBeBuilt)
{
    // A bare "velmora.app" parses as a relative path with neither scheme nor host, so a base has
    // to be a full address.
    for (const char* base : { "", "not a url", "velmora.app" }) {
        Target target;
        target.baseURL = QUrl(QString::fromUtf8(base));
        target.path = QStringLiteral("/x");
        EXPECT_FALSE(buildRequest(target).request.has_value()) << base;
    }
}
