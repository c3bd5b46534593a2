/*
 * Feeds literal input to the updater's parsers and decision functions: version reading and
 * ordering, release list decoding, the choice of a release and its archive, changelog languages,
 * and the texts and cancellation answers of its errors. Several tests are tables whose rows run
 * through one function, with a trace or streamed label naming the row that failed. The helpers
 * below build releases and versions from short text, so a row stays readable. The tests share no
 * changing state and need no order among themselves.
 */
#include "Packages/Tollwick/Changelog.h"
#include "Packages/Tollwick/Release.h"
#include "Packages/Tollwick/TollwickErrors.h"

#include <map>
#include <system_error>

#include <gtest/gtest.h>

using namespace velmora::tollwick;

namespace {
// Gives each asset of the release the same content type, so a row that needs a zip or gzip type
// passes it once for the whole list. An empty list makes a release without assets.
Release release(const QString& tag, bool prerelease = false, QStringList assetNames = {},
    const QString& contentType = QStringLiteral("application/x-xz"))
{
    Release r;
    // A tag that strict parsing refuses becomes a default version instead of failing here, so a
    // mistyped tag in a table shows up only later, as a wrong choice.
    r.tag_name = SemanticVersion::parseStrict(tag).value_or(SemanticVersion {});
    r.prerelease = prerelease;
    for (const QString& name : assetNames)
        r.assets.append({ name, QUrl(QStringLiteral("https://example.invalid/") + name),
            contentTypeFromText(contentType) });
    return r;
}
// Lenient reading fills in a missing patch number and turns unreadable text into 0.0.0, so this
// helper takes any literal and cannot report a bad one.
SemanticVersion v(const QString& text)
{
    return SemanticVersion::parseLenient(text);
}
} // namespace

TEST(SemanticVersion, ReadsStrictlyAndOrdersByPrecedence)
{
    // The strict reader refuses a leading v, a missing patch number and a leading zero. The
    // lenient one, tried further down, accepts the first two: v2.1 reads as 2.1.0.
    EXPECT_FALSE(SemanticVersion::parseStrict(QStringLiteral("v2.0.0")));
    EXPECT_FALSE(SemanticVersion::parseStrict(QStringLiteral("1.2")));
    EXPECT_FALSE(SemanticVersion::parseStrict(QStringLiteral("01.2.3")));
    EXPECT_EQ(
        SemanticVersion::parseStrict(QStringLiteral("1.5.0-RC.1+7"))->text(), QStringLiteral("1.5.0-RC.1+7"));
    EXPECT_EQ(v(QStringLiteral("v2.1")).text(), QStringLiteral("2.1.0"));
    EXPECT_EQ(v(QStringLiteral("garbage")).text(), QStringLiteral("0.0.0"));
    // Neighbours are compared pairwise, so the list must stay strictly rising; ten entries give
    // nine comparisons. It holds the places where plain text order goes wrong, such as beta.2
    // before beta.11 and 1.9.0 before 1.10.0. A number also ranks below a word (alpha.1 before
    // alpha.beta), and a prerelease below its final version.
    const char* ascending[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.9.0", "1.10.0" };
    for (size_t i = 0; i + 1 < std::size(ascending); ++i)
        EXPECT_LT(v(QLatin1String(ascending[i])), v(QLatin1String(ascending[i + 1]))) << ascending[i];
    // Build metadata takes no part in comparison, although the strict reader above keeps it in the
    // text.
    EXPECT_EQ(v(QStringLiteral("1.4.0+7")), v(QStringLiteral("1.4.0")));
}

TEST(ReleaseDecoding, OneOddReleaseNeverHidesTheOthers)
{
    // Four entries go in and three come out: 1.0.0 lacks the prerelease flag and is dropped whole.
    // Smaller gaps are tolerated, namely a null or absent body and an absent name or page URL. The
    // asset with the unusable URL is dropped alone, while its neighbour stays.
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
    // An unreadable tag costs the entry its version but not its place in the list.
    EXPECT_EQ(releases[1].tag_name.text(), QStringLiteral("0.0.0")) << "a leading v does not read";
    EXPECT_EQ(releases[2].tag_name.text(), QStringLiteral("0.9.0"));
    // Tolerance ends at the outer shape: an object in place of the array and text that is not JSON
    // both throw the same error type.
    EXPECT_THROW(decodeReleases("{\"message\":\"x\"}"), ReleaseDecodingError);
    EXPECT_THROW(decodeReleases("not json"), ReleaseDecodingError);
}

// The function has three outcomes, and each row expects one: a release paired with its archive, an
// empty optional when no acceptable release or archive is found, or a cancelled TollwickError when
// the best release is not newer than the running version.
TEST(FindViableUpdate, ChoosesTheNewestAcceptableReleaseAndItsArchive)
{
    const QString prefix = QStringLiteral("Velmora-linux-x86_64");
    // Builds the tarball name that the rows expect to match, for example
    // Velmora-linux-x86_64-1.2.0.tar.xz.
    auto tarball = [&](const QString& version) {
        return prefix + QLatin1Char('-') + version + QStringLiteral(".tar.xz");
    };
    struct Case {
        const char* name;
        // Input order decides ties: 2.0.0+1 and 2.0.0+2 rank equal, and the later entry is chosen.
        QList<Release> releases;
        const char* running;
        // The user's beta switch, which is separate from the flag that each release carries.
        bool prerelease;
        const char* chosen; // version; nullptr: nothing; "cancelled": up to date
    };
    // In the first row 1.9.5 runs and 1.10.0 wins by numeric order; by text order 1.9.0 would come
    // out on top and the answer would be "up to date". In "newest without asset" the release is
    // picked before its archive is looked for: 1.5.0 has no matching file, and the search does not
    // fall back to 1.4.5, though that is newer than 1.4.0 and has one.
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
        // Both results are declared inside the loop, so no row sees what the previous one left.
        std::optional<std::pair<Release, ReleaseAsset>> result;
        bool cancelled = false;
        try {
            result = findViableUpdate(c.releases, v(QLatin1String(c.running)), prefix, c.prerelease);
        } catch (const TollwickError& e) {
            cancelled = e.kind() == TollwickError::Kind::cancelled;
        }
        // The pointer is wrapped in a QByteArray because == on two char pointers would compare
        // addresses, not text.
        if (c.chosen && QByteArray(c.chosen) == "cancelled") {
            EXPECT_TRUE(cancelled);
        } else if (!c.chosen) {
            EXPECT_FALSE(cancelled);
            EXPECT_FALSE(result);
        } else {
            // Stops before the empty optional is dereferenced. It leaves the whole test, so the
            // rows after a failure here do not run.
            ASSERT_TRUE(result);
            EXPECT_EQ(result->first.tag_name.text(), QLatin1String(c.chosen));
            // The archive must belong to the chosen release: a file named for 2.0.0+1 would not
            // contain 2.0.0+2.
            EXPECT_EQ(result->second.name.contains(QLatin1String(c.chosen)), true);
        }
    }
}

TEST(Changelog, PicksTheBlockOfThePreferredLanguage)
{
    // The second marker shows that case, spaces around the equals sign and an underscore in the
    // tag do not matter. The German block holds only white space, so it counts as absent.
    const QString notes = QStringLiteral("intro\n<!-- tollwick:lang=en -->English<!-- tollwick:end -->\n"
                                         "<!--TOLLWICK:LANG = zh_Hans -->中文<!-- tollwick:end -->\n"
                                         "<!-- tollwick:lang=de -->  \n <!-- tollwick:end -->\n"
                                         "<!-- tollwick:lang=en_GB -->British<!-- tollwick:end -->");
    struct Case {
        QStringList languages;
        const char* expected;
    };
    // An exact block beats a broader one, so en-GB gets its own text. With de and en-US the blank
    // German block is passed over and en-US falls back to en. A reader of fr finds no block and
    // gets the English one.
    const Case cases[] = {
        { { "zh-Hans-CN", "en" }, "中文" },
        { { "en-GB" }, "British" },
        { { "de", "en-US" }, "English" },
        { { "fr" }, "English" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(localizedChangelogText(notes, c.languages), QString::fromUtf8(c.expected))
            << c.languages.join(',').toStdString();
    // Notes without markers come back whole, trimmed at both ends.
    EXPECT_EQ(
        localizedChangelogText(QStringLiteral("  plain notes \n"), { "en" }), QStringLiteral("plain notes"));
    // A default block goes before the English fallback, so fr gets D and not E.
    EXPECT_EQ(localizedChangelogText(QStringLiteral("<!-- tollwick:default -->D<!-- tollwick:end -->"
                                                    "<!-- tollwick:lang=en -->E<!-- tollwick:end -->"),
                  { "fr" }),
        QStringLiteral("D"));
    // Keys are stored in lower case, so en and EN share one entry and the later block replaces the
    // earlier.
    const auto twice = changelogBlocks(QStringLiteral("<!-- tollwick:lang=en -->1<!-- tollwick:end -->"
                                                      "<!-- tollwick:lang=EN -->2<!-- tollwick:end -->"));
    EXPECT_EQ(twice.value("en"), QStringLiteral("2"));
}

TEST(Changelog, LanguageCandidatesFoldChineseScripts)
{
    // The order of each list matters, from most to least specific. Chinese tags are reduced to a
    // script: HK gives zh-hant and CN gives zh-hans, while a script that is spelled out wins over
    // the region, as in zh-Hans-TW. SG is not mapped and keeps its region. Other languages lose
    // one part at a time, as sr-Latn-RS shows.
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
    // Status 401 has wording of its own, with the URL in brackets. Status 404 takes the general
    // sentence, in which a missing URL is printed as nil.
    EXPECT_EQ(
        HttpStatusError(401, {}, QStringLiteral("u")).errorDescription(), QStringLiteral("Unauthorized (u)"));
    EXPECT_EQ(HttpStatusError(404, {}, {}).errorDescription(),
        QStringLiteral("Invalid HTTP response (404) for nil."));
    // These two bytes are not valid UTF-8, so the body gives a null string and not replacement
    // characters.
    EXPECT_TRUE(HttpStatusError(404, QByteArray("\xff\xfe"), {}).failureReason().isNull());
    EXPECT_TRUE(isCancelled(std::make_exception_ptr(TollwickError(TollwickError::Kind::cancelled))));
    EXPECT_FALSE(isCancelled(std::make_exception_ptr(UpdaterError(UpdaterError::Kind::noValidUpdate))));
}

TEST(UpdaterErrors, EveryCaseHasItsMessage)
{
    using Kind = TollwickError::Kind;
    // The two map kinds put a type name and a value into their message; the others have a fixed
    // text and need no arguments.
    const std::pair<TollwickError, const char*> cases[] = {
        { TollwickError(Kind::flatMap, QStringLiteral("Int"), QStringLiteral("5")),
            "Could not `flatMap<Int>`: 5" },
        { TollwickError(Kind::compactMap, QStringLiteral("URL"), QStringLiteral("x")),
            "Could not `compactMap<URL>`: x" },
        { TollwickError(Kind::returnedSelf), "A promise handler returned itself" },
        { TollwickError(Kind::emptySequence),
            "The first or last element was requested for an empty sequence" },
        { TollwickError(Kind::noWinner), "All thenables passed to race(fulfilled:) were rejected" },
        { TollwickError(Kind::badInput), "Bad input was provided to the operation" },
    };
    // The same text must come out of all three ways, including describeError, which has only an
    // exception pointer to work from.
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(error.debugDescription(), QString::fromUtf8(message));
        EXPECT_EQ(error.errorDescription(), QString::fromUtf8(message));
        EXPECT_EQ(describeError(std::make_exception_ptr(error)), QString::fromUtf8(message));
    }
}

namespace {
// An error that is none of the updater's own classes but implements CancellableError. Struct
// inheritance is public, so a handler for the interface can catch it. Its type alone settles
// nothing: the same class answers true or false by its constructor argument.
struct StoppedByUser : std::runtime_error, CancellableError {
    explicit StoppedByUser(bool cancelled)
        : std::runtime_error("stopped")
        , m_cancelled(cancelled)
    {
    }
    bool isCancelled() const override { return m_cancelled; }
    bool m_cancelled;
};
} // namespace

TEST(UpdaterErrors, CancellationIsToldByEachKindOfError)
{
    // Cancellation can be told by the error's kind, its own answer, a network code or a system
    // error code. Time-outs, I/O errors and HTTP statuses count as plain failures.
    const std::pair<std::exception_ptr, bool> cases[] = {
        { std::make_exception_ptr(TollwickError(TollwickError::Kind::cancelled)), true },
        { std::make_exception_ptr(TollwickError(TollwickError::Kind::badInput)), false },
        { std::make_exception_ptr(StoppedByUser(true)), true },
        { std::make_exception_ptr(StoppedByUser(false)), false },
        { std::make_exception_ptr(TransferError(QStringLiteral("x"), QNetworkReply::OperationCanceledError)),
            true },
        { std::make_exception_ptr(TransferError(QStringLiteral("x"), QNetworkReply::TimeoutError)), false },
        { std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))),
            true },
        { std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))), false },
        { std::make_exception_ptr(UpdaterError(UpdaterError::Kind::noValidUpdate)), false },
        { std::make_exception_ptr(HttpStatusError(499, {}, {})), false },
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(isCancelled(cases[i].first), cases[i].second) << "case " << i;
    EXPECT_NE(CatchPolicy::allErrors, CatchPolicy::allErrorsExceptCancellation);
    // Different hashes are more than std::hash promises for unequal values, but these two policies
    // are expected to have them.
    EXPECT_NE(std::hash<CatchPolicy>()(CatchPolicy::allErrors),
        std::hash<CatchPolicy>()(CatchPolicy::allErrorsExceptCancellation));
}

TEST(UpdaterErrors, AStatusErrorDescribesTheAnswerWithoutTheQueryAndReadsItsBody)
{
    // The body holds escaped quotes to test escaping a second time, and the URL holds a signed
    // query that may not reach either text.
    const HttpStatusError error(403, R"({"message":"rate \"limited\"","retry":60})",
        QStringLiteral("https://objects.example/asset.zip?X-Amz-Signature=secret&X-Amz-Credential=key"),
        { { "X-RateLimit-Remaining", "0" }, { "Content-Type", "application/json" } });
    const QString description = error.description();
    EXPECT_TRUE(description.startsWith("<NSHTTPResponse> {")) << description.toStdString();
    EXPECT_TRUE(description.contains(R"("Status Code" = 403;)")) << description.toStdString();
    EXPECT_TRUE(description.contains(R"(Body = "{\"message\":\"rate \\\"limited\\\"\",\"retry\":60}";)"))
        << description.toStdString();
    EXPECT_TRUE(description.contains(R"(URL = "https://objects.example/asset.zip";)"))
        << description.toStdString();
    EXPECT_TRUE(description.contains(R"("Content-Type" = "application/json";)")) << description.toStdString();
    EXPECT_TRUE(description.contains(R"("X-RateLimit-Remaining" = "0";)")) << description.toStdString();
    EXPECT_EQ(error.errorDescription(), "Invalid HTTP response (403) for https://objects.example/asset.zip.");
    EXPECT_FALSE(description.contains("secret") || error.errorDescription().contains("secret"));
    EXPECT_EQ(error.headers().size(), 2);
    EXPECT_EQ(error.bodyJSONObject().at("retry"), 60);

    // Decoding to a chosen type answers with an optional, so a wrong shape is no exception.
    // bodyJSONObject differs: it throws when the body is not JSON, as the page error below shows.
    const auto decoded = error.decodedBody<std::map<std::string, nlohmann::json>>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->at("message"), "rate \"limited\"");
    EXPECT_EQ(error.decodedBody<int>(), std::nullopt) << "a body of another shape decodes to nothing";

    const HttpStatusError page(404, QByteArray(10000, 'x'), {});
    EXPECT_LT(page.description().size(), 3000) << "a long body is cut";
    EXPECT_FALSE(page.description().contains("URL =")) << "no URL, no entry";
    EXPECT_THROW(page.bodyJSONObject(), nlohmann::json::parse_error);
    EXPECT_EQ(page.decodedBody<nlohmann::json>(), std::nullopt);
    // The length is given because the two bytes are no text; such a body is described by its size.
    EXPECT_TRUE(
        HttpStatusError(500, QByteArray("\xff\xfe", 2), {}).description().contains("Body = 2 bytes;"));
}

TEST(ReleaseRecords, AnAssetInALogLineHasNoQuery)
{
    // The stored URL keeps its query, because the download needs the URL as given; only the log
    // text leaves it out.
    const ReleaseAsset asset { QStringLiteral("Velmora-1.4.0.zip"),
        QUrl(QStringLiteral("https://objects.example/a/Velmora-1.4.0.zip?token=secret")), ContentType::zip };
    EXPECT_EQ(describeForLog(asset),
        R"(Asset(name: "Velmora-1.4.0.zip", browser_download_url: https://objects.example/a/Velmora-1.4.0.zip, content_type: zip))");
}
