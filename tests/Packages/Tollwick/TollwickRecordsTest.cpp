#include "Packages/Tollwick/Changelog.h"
#include "Packages/Tollwick/Release.h"
#include "Packages/Tollwick/TollwickErrors.h"

#include <gtest/gtest.h>

using namespace velmora::tollwick;

namespace {
Release release(const QString& tag, bool prerelease = false, QStringList assetNames = {},
    const QString& contentType = QStringLiteral("application/x-xz"))
{
    Release r;
    r.tag_name = SemanticVersion::parseStrict(tag).value_or(SemanticVersion {});
    r.prerelease = prerelease;
    for (const QString& name : assetNames)
        r.assets.append({ name, QUrl(QStringLiteral("https://example.invalid/") + name),
            contentTypeFromText(contentType) });
    return r;
}
SemanticVersion v(const QString& text)
{
    return SemanticVersion::parseLenient(text);
}
} // namespace

TEST(SemanticVersion, ReadsStrictlyAndOrdersByPrecedence)
{
    EXPECT_FALSE(SemanticVersion::parseStrict(QStringLiteral("v2.0.0")));
    EXPECT_FALSE(SemanticVersion::parseStrict(QStringLiteral("1.2")));
    EXPECT_FALSE(SemanticVersion::parseStrict(QStringLiteral("01.2.3")));
    EXPECT_EQ(
        SemanticVersion::parseStrict(QStringLiteral("1.5.0-RC.1+7"))->text(), QStringLiteral("1.5.0-RC.1+7"));
    EXPECT_EQ(v(QStringLiteral("v2.1")).text(), QStringLiteral("2.1.0"));
    EXPECT_EQ(v(QStringLiteral("garbage")).text(), QStringLiteral("0.0.0"));
    const char* ascending[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.9.0", "1.10.0" };
    for (size_t i = 0; i + 1 < std::size(ascending); ++i)
        EXPECT_LT(v(QLatin1String(ascending[i])), v(QLatin1String(ascending[i + 1]))) << ascending[i];
    EXPECT_EQ(v(QStringLiteral("1.4.0+7")), v(QStringLiteral("1.4.0")));
}

TEST(ReleaseDecoding, OneOddReleaseNeverHidesTheOthers)
{
    const QByteArray json = R"([
        {"tag_name":"1.2.0","prerelease":false,"body":null,"name":"n","html_url":"u","assets":[
            {"name":"a.tar.xz","browser_download_url":"https://h/a","content_type":"application/x-xz"},
            {"name":"bad","browser_download_url":"not a url","content_type":"application/zip"}]},
        {"tag_name":"v1.1.0","prerelease":false,"body":"notes","name":"n","html_url":"u","assets":[]},
        {"tag_name":"1.0.0","body":"no flag","assets":[]},
        {"tag_name":"0.9.0","prerelease":true,"assets":[]}
    ])";
    const QList<Release> releases = decodeReleases(json);
    ASSERT_EQ(releases.size(), 3);
    EXPECT_EQ(releases[0].body, QString());
    EXPECT_EQ(releases[0].assets.size(), 1);
    EXPECT_EQ(releases[0].assets[0].content_type, ContentType::tar);
    EXPECT_EQ(releases[1].tag_name.text(), QStringLiteral("0.0.0")) << "a leading v does not read";
    EXPECT_EQ(releases[2].tag_name.text(), QStringLiteral("0.9.0"));
    EXPECT_THROW(decodeReleases("{\"message\":\"x\"}"), ReleaseDecodingError);
    EXPECT_THROW(decodeReleases("not json"), ReleaseDecodingError);
}

TEST(FindViableUpdate, ChoosesTheNewestAcceptableReleaseAndItsArchive)
{
    const QString prefix = QStringLiteral("Velmora-linux-x86_64");
    auto tarball = [&](const QString& version) {
        return prefix + QLatin1Char('-') + version + QStringLiteral(".tar.xz");
    };
    struct Case {
        const char* name;
        QList<Release> releases;
        const char* running;
        bool prerelease;
        const char* chosen; // version; nullptr: nothing; "cancelled": up to date
    };
    const Case cases[] = {
        { "numeric order",
            { release("1.2.0", false, { tarball("1.2.0") }), release("1.10.0", false, { tarball("1.10.0") }),
                release("1.9.0", false, { tarball("1.9.0") }) },
            "1.9.5", false, "1.10.0" },
        { "all prereleases without beta", { release("2.0.0", true, { tarball("2.0.0") }) }, "1.0.0", false,
            nullptr },
        { "prerelease with beta", { release("2.0.0-beta.1", true, { tarball("2.0.0-beta.1") }) }, "1.0.0",
            true, "2.0.0-beta.1" },
        { "same version", { release("1.4.0", false, { tarball("1.4.0") }) }, "1.4.0", false, "cancelled" },
        { "older prerelease", { release("1.4.0-beta.1", false, { tarball("1.4.0-beta.1") }) }, "1.4.0", false,
            "cancelled" },
        { "build metadata only", { release("1.4.0+7", false, { tarball("1.4.0+7") }) }, "1.4.0", false,
            "cancelled" },
        { "newest without asset",
            { release("1.5.0", false, { QStringLiteral("other.tar.xz") }),
                release("1.4.5", false, { tarball("1.4.5") }) },
            "1.4.0", false, nullptr },
        { "upper-case prerelease never matches", { release("1.5.0-RC.1", false, { tarball("1.5.0-RC.1") }) },
            "1.4.0", false, nullptr },
        { "equal precedence: later in input",
            { release("2.0.0+1", false, { tarball("2.0.0+1") }),
                release("2.0.0+2", false, { tarball("2.0.0+2") }) },
            "1.0.0", false, "2.0.0+2" },
        { "unknown content type",
            { release("2.0.0", false, { tarball("2.0.0") }, QStringLiteral("application/octet-stream")) },
            "1.0.0", false, nullptr },
        { "zip rule",
            { release("2.0.0", false, { prefix + QStringLiteral("-2.0.0.zip") },
                QStringLiteral("application/zip")) },
            "1.0.0", false, "2.0.0" },
        { "zip in upper case",
            { release("2.0.0", false, { prefix + QStringLiteral("-2.0.0.ZIP") },
                QStringLiteral("application/zip")) },
            "1.0.0", false, nullptr },
        { "gzip tarball",
            { release("2.0.0", false, { prefix + QStringLiteral("-2.0.0.tar.gz") },
                QStringLiteral("application/x-gzip")) },
            "1.0.0", false, "2.0.0" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::pair<Release, ReleaseAsset>> result;
        bool cancelled = false;
        try {
            result = findViableUpdate(c.releases, v(QLatin1String(c.running)), prefix, c.prerelease);
        } catch (const TollwickError& e) {
            cancelled = e.kind() == TollwickError::Kind::cancelled;
        }
        if (c.chosen && QByteArray(c.chosen) == "cancelled") {
            EXPECT_TRUE(cancelled);
        } else if (!c.chosen) {
            EXPECT_FALSE(cancelled);
            EXPECT_FALSE(result);
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->first.tag_name.text(), QLatin1String(c.chosen));
            EXPECT_EQ(result->second.name.contains(QLatin1String(c.chosen)), true);
        }
    }
}

TEST(Changelog, PicksTheBlockOfThePreferredLanguage)
{
    const QString notes = QStringLiteral("intro\n<!-- tollwick:lang=en -->English<!-- tollwick:end -->\n"
                                         "<!--TOLLWICK:LANG = zh_Hans -->中文<!-- tollwick:end -->\n"
                                         "<!-- tollwick:lang=de -->  \n <!-- tollwick:end -->\n"
                                         "<!-- tollwick:lang=en_GB -->British<!-- tollwick:end -->");
    struct Case {
        QStringList languages;
        const char* expected;
    };
    const Case cases[] = {
        { { "zh-Hans-CN", "en" }, "中文" },
        { { "en-GB" }, "British" },
        { { "de", "en-US" }, "English" },
        { { "fr" }, "English" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(localizedChangelogText(notes, c.languages), QString::fromUtf8(c.expected))
            << c.languages.join(',').toStdString();
    EXPECT_EQ(
        localizedChangelogText(QStringLiteral("  plain notes \n"), { "en" }), QStringLiteral("plain notes"));
    EXPECT_EQ(localizedChangelogText(QStringLiteral("<!-- tollwick:default -->D<!-- tollwick:end -->"
                                                    "<!-- tollwick:lang=en -->E<!-- tollwick:end -->"),
                  { "fr" }),
        QStringLiteral("D"));
    const auto twice = changelogBlocks(QStringLiteral("<!-- tollwick:lang=en -->1<!-- tollwick:end -->"
                                                      "<!-- tollwick:lang=EN -->2<!-- tollwick:end -->"));
    EXPECT_EQ(twice.value("en"), QStringLiteral("2"));
}

TEST(Changelog, LanguageCandidatesFoldChineseScripts)
{
    const std::pair<const char*, QStringList> cases[] = {
        { "en-US", { "en-us", "en" } },
        { "pt_BR", { "pt-br", "pt" } },
        { "zh-Hant-TW", { "zh-hant", "zh" } },
        { "zh_HK", { "zh-hant", "zh" } },
        { "zh-CN", { "zh-hans", "zh" } },
        { "zh-Hans-TW", { "zh-hans", "zh" } },
        { "zh-SG", { "zh-sg", "zh" } },
        { "zh", { "zh" } },
        { "sr-Latn-RS", { "sr-latn-rs", "sr-latn", "sr" } },
        { "", {} },
    };
    for (const auto& [tag, expected] : cases)
        EXPECT_EQ(languageCandidates(QLatin1String(tag)), expected) << tag;
}

TEST(UpdaterErrors, DescribeThemselves)
{
    EXPECT_EQ(UpdaterError(UpdaterError::Kind::noValidUpdate).description(), QStringLiteral("noValidUpdate"));
    EXPECT_EQ(TollwickError(TollwickError::Kind::cancelled).description(),
        QStringLiteral("The asynchronous sequence was cancelled"));
    EXPECT_EQ(
        HttpStatusError(401, {}, QStringLiteral("u")).errorDescription(), QStringLiteral("Unauthorized (u)"));
    EXPECT_EQ(HttpStatusError(404, {}, {}).errorDescription(),
        QStringLiteral("Invalid HTTP response (404) for nil."));
    EXPECT_TRUE(HttpStatusError(404, QByteArray("\xff\xfe"), {}).failureReason().isNull());
    EXPECT_TRUE(isCancelled(std::make_exception_ptr(TollwickError(TollwickError::Kind::cancelled))));
    EXPECT_FALSE(isCancelled(std::make_exception_ptr(UpdaterError(UpdaterError::Kind::noValidUpdate))));
}
