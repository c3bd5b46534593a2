/*
 * Tests the cache that keeps answers as JSON files, and the request plugin that sends a stored
 * entity tag as If-None-Match. write() leaves the file to a worker and read() looks an entry up by
 * its key, so the tests call saved() between a write and anything that inspects or disturbs the
 * file. Besides the names and the format, they cover files that are damaged, replaced by something
 * else or deleted along with their directory. Each test works in a temporary directory of its own.
 */
#include "VelmoraServiceKit/ResponseCache.h"

#include "Platform/Foundation/Worker.h"
#include "tests/support/PlantedPipe.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velmora::servicekit;

namespace {

// Until the files worker has saved what was written, and the cache has heard so.
void saved()
{
    // Waiting comes first: the worker's notice to the cache is an event posted to this thread, and
    // it can be delivered once the work is done.
    velmora::foundation::waitForWorkersForTesting();
    QCoreApplication::sendPostedEvents();
}

// Replaces the contents behind the cache's back. The file is closed on return, so the next read
// sees all of it. A failed ASSERT leaves this helper but not the test that called it.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that is missing or cannot be opened gives empty bytes, the same as an empty file.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

velmora::network::Target anyTarget()
{
    return {};
}

} // namespace

TEST(ResponseCache, FilesAreNamedBySha256OfTheKeysUtf8)
{
    EXPECT_EQ(sha256Hex(QStringLiteral("abc")),
        QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // "é" is hashed as its two UTF-8 bytes C3 A9, not as the Latin-1 byte E9.
    EXPECT_EQ(sha256Hex(QStringLiteral("\u00e9")),
        QStringLiteral("4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"));

    QTemporaryDir dir;
    const ResponseCache cache(dir.path() + QStringLiteral("/VelmoraServiceKit"));
    EXPECT_TRUE(QFileInfo(cache.directory()).isDir()) << "created by the constructor";
    // The hash is 64 hex digits whatever the key, so a URL with slashes and question marks still
    // makes a valid file name.
    EXPECT_EQ(cache.fileURL(QStringLiteral("abc")),
        cache.directory()
            + QStringLiteral("/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json"));
}

TEST(ResponseCache, EntryRoundTripsInTheDocumentedFileFormat)
{
    QTemporaryDir dir;
    const ResponseCache cache(dir.path());
    const QString key = QStringLiteral("http://127.0.0.1:1/api/public/models/available?mode=effective");
    // The values are chosen to strain the format: a fraction that a double holds exactly, a tag
    // whose quotes need escaping, and data with bytes outside ASCII, which the file carries as
    // Base64.
    const CacheEntry withTag { key, 1700000000.25, QStringLiteral("W/\"abc\""),
        QByteArray("{\"x\":\"\xc3\xa9\"}") };
    cache.write(withTag, key);
    saved();
    EXPECT_EQ(cache.read(key), withTag);

    const QByteArray file = readFile(cache.fileURL(key));
    EXPECT_TRUE(file.contains(R"("etag":"W/\"abc\"")")) << file.constData();
    EXPECT_TRUE(file.contains(R"("data":")" + withTag.data.toBase64() + '"')) << file.constData();
    // The whole entry is one line of compact JSON.
    EXPECT_FALSE(file.contains('\n'));

    // Written over the tagged entry under the same key. The member must be gone from the file, not
    // left from before or written as null.
    const CacheEntry withoutTag { key, 1, std::nullopt, "{}" };
    cache.write(withoutTag, key);
    saved();
    EXPECT_EQ(cache.read(key), withoutTag);
    EXPECT_FALSE(readFile(cache.fileURL(key)).contains("etag"));
}

// A damaged entry is no error: read() answers as if nothing were stored, and the caller simply
// fetches again.
TEST(ResponseCache, UnusableFilesAreNoEntryAndAreReplacedByTheNextWrite)
{
    QTemporaryDir dir;
    const ResponseCache cache(dir.path());
    const QString key = QStringLiteral("k");
    struct Case {
        const char* name;
        QByteArray contents;
    };
    const Case cases[] = {
        { "not json", "{not json" },
        { "data not base64", R"({"urlKey":"k","timestamp":1,"data":"***"})" },
        { "data without padding", R"({"urlKey":"k","timestamp":1,"data":"YWJjZA"})" },
        { "timestamp as string", R"({"urlKey":"k","timestamp":"1","data":""})" },
        { "no urlKey", R"({"timestamp":1,"data":""})" },
        { "etag of wrong type", R"({"urlKey":"k","timestamp":1,"etag":5,"data":""})" },
        { "an array", "[]" },
    };
    for (const Case& c : cases) {
        writeFile(cache.fileURL(key), c.contents);
        EXPECT_EQ(cache.read(key), std::nullopt) << c.name;
    }
    writeFile(cache.fileURL(key), R"({"urlKey":"other","timestamp":2,"etag":null,"data":"YWJj","more":1})");
    const auto lenient = cache.read(key);
    ASSERT_TRUE(lenient) << "null etag and unknown members are fine, and the key inside is not checked";
    EXPECT_EQ(lenient->etag, std::nullopt);
    EXPECT_EQ(lenient->data, QByteArray("abc"));

    writeFile(cache.fileURL(key), "garbage");
    // Whatever was in the file does not hinder a write: the new entry takes its place.
    cache.write({ key, 3, std::nullopt, "new" }, key);
    saved();
    EXPECT_EQ(cache.read(key)->data, QByteArray("new"));
}

// A pipe or a link to the user's own file put in an entry's place: a lookup (made on the main thread
// as a request is prepared) neither waits on it nor reads through it, and a write leaves it alone.
TEST(ResponseCache, APipeOrALinkInAnEntrysPlaceIsNeitherReadNorWrittenOver)
{
    QTemporaryDir dir;
    const ResponseCache cache(dir.path() + QStringLiteral("/cache"));
    const QString key = QStringLiteral("https://example.com/api/public/models/available");
    const QString letter = dir.filePath(QStringLiteral("letter.txt"));
    // A valid entry on purpose. If the link were followed, read() would return it, so getting
    // nothing proves that the link was refused and not that the contents were bad.
    const QByteArray original = R"({"urlKey":"k","timestamp":1,"data":"YWJj"})";
    writeFile(letter, original);

    for (const bool pipe : { true, false }) {
        SCOPED_TRACE(pipe ? "a pipe" : "a link to the user's file");
        // Clears what the pass before left in place. Removing a link deletes the link itself and
        // not the file it points to.
        QFile::remove(cache.fileURL(key));
        std::optional<velmora::test::PlantedPipe> planted;
        if (pipe)
            planted.emplace(cache.fileURL(key));
        else
            ASSERT_TRUE(QFile::link(letter, cache.fileURL(key)));
        EXPECT_EQ(cache.read(key), std::nullopt);
        // The worker must refuse this write, and the checks come after saved() so that it has had
        // its chance to do damage.
        cache.write({ key, 2, std::nullopt, "new" }, key);
        saved();
        if (planted) {
            EXPECT_FALSE(planted->unblockedAReader()) << "the lookup waited on the pipe";
            EXPECT_TRUE(planted->isStillAPipe());
        } else {
            EXPECT_TRUE(QFileInfo(cache.fileURL(key)).isSymLink());
            EXPECT_EQ(readFile(letter), original) << "written through the link";
        }
    }
}

TEST(ResponseCache, DeletedDirectoryIsCreatedAgainByTheNextWrite)
{
    QTemporaryDir dir;
    const ResponseCache cache(dir.path() + QStringLiteral("/cache"));
    cache.write({ QStringLiteral("k"), 1, std::nullopt, "a" }, QStringLiteral("k"));
    saved();
    // Deleted after saved(), because a save still pending could create the directory again and
    // spoil the next check.
    ASSERT_TRUE(QDir(cache.directory()).removeRecursively());
    // Once saved, an entry is looked up on disk and not answered from memory, so it is gone with
    // its directory.
    EXPECT_EQ(cache.read(QStringLiteral("k")), std::nullopt);
    cache.write({ QStringLiteral("k"), 2, std::nullopt, "b" }, QStringLiteral("k"));
    saved();
    EXPECT_EQ(cache.read(QStringLiteral("k"))->data, QByteArray("b"));
}

TEST(ETagRequestPlugin, AddsTheStoredTagVerbatimOnlyWhenEnabledAndPresent)
{
    QTemporaryDir dir;
    auto cache = std::make_shared<ResponseCache>(dir.path());
    const QUrl url(QStringLiteral("http://127.0.0.1:1/api/public/models/available?mode=effective"));
    // The plugin looks the entry up by the request's URL, so the key has to use the same fully
    // encoded spelling.
    const QString key = url.toString(QUrl::FullyEncoded);

    struct Case {
        const char* name;
        std::optional<QString> storedTag; // nullopt with store=false: no entry at all
        bool store;
        bool enabled;
        QByteArray existingHeader;
        QByteArray expected;
    };
    // An empty tag counts as none. The W/ of a weak tag is kept, and a value already in the header
    // stays in front, joined by a comma: "v0" and "v1" become "v0", "v1".
    const Case cases[] = {
        { "no entry", std::nullopt, false, true, {}, {} },
        { "entry without tag", std::nullopt, true, true, {}, {} },
        { "empty tag", QStringLiteral(""), true, true, {}, {} },
        { "strong tag", QStringLiteral("\"v1\""), true, true, {}, "\"v1\"" },
        { "weak tag", QStringLiteral("W/\"v1\""), true, true, {}, "W/\"v1\"" },
        { "disabled", QStringLiteral("\"v1\""), true, false, {}, {} },
        { "added to an existing value", QStringLiteral("\"v1\""), true, true, "\"v0\"", "\"v0\", \"v1\"" },
    };
    for (const Case& c : cases) {
        // Every row uses the same key, so the entry of the row before has to go, or a row without
        // one would find its tag.
        QFile::remove(cache->fileURL(key));
        if (c.store)
            cache->write({ key, 1, c.storedTag, "{}" }, key);
        saved();
        ETagRequestPlugin plugin(cache, c.enabled);
        QNetworkRequest request(url);
        if (!c.existingHeader.isEmpty())
            request.setRawHeader("If-None-Match", c.existingHeader);
        const QNetworkRequest prepared = plugin.prepare(request, anyTarget());
        // rawHeader() gives empty bytes for a header that is not set, so an empty expected value
        // means that no tag was added.
        EXPECT_EQ(prepared.rawHeader("If-None-Match"), c.expected) << c.name;
    }
}
