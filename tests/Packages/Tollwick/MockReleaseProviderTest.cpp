/*
 * Drives MockReleaseProvider both alone and as the source of a complete updater. For the full runs
 * a 1.0.0 release is unpacked into a temporary prefix, marked with the provider's own key, and an
 * environment trusting that key is handed to Tollwick, whose check must then reach the downloaded
 * state. The other tests ask the provider directly for lists and assets, to settle where it looks
 * and how it fails.
 */
#include "Packages/Tollwick/MockReleaseProvider.h"
#include "Packages/Tollwick/ArchiveUnpacker.h"
#include "Packages/Tollwick/ReleaseManifest.h"
#include "Packages/Tollwick/TarballWriter.h"
#include "Packages/Tollwick/Tollwick.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::tollwick;

namespace {
// Version 1.0.0 installed in `prefix` from a release that `releaseKey` signed.
void installFirstRelease(const QTemporaryDir& prefix, const QByteArray& releaseKey)
{
    // The archive is removed again after unpacking, so that Velmora is the one entry in the
    // prefix; a later test counts the entries to detect the staging folder.
    const QString archive = prefix.filePath("a.tar");
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The bundle carries the identity of the key that environmentFor trusts, so both must be given
    // the same key.
    file.write(writeTarball(
        applicationFolderEntries("app.velmora.Velmora", "1.0.0", true, {}, keyIdentity(releaseKey)),
        TarCompression::None));
    // Flushes the archive before unpackArchive opens it by path.
    file.close();
    unpackArchive(archive, prefix.path());
    QFile::remove(archive);
}

// The updater's view of the installation in `prefix`, trusting only `releaseKey`.
Tollwick::Environment environmentFor(const QTemporaryDir& prefix, const QByteArray& releaseKey)
{
    Tollwick::Environment environment;
    environment.installation = Installation::at(prefix.filePath("Velmora"), "app.velmora.Velmora");
    environment.trustedKeys = { releaseKey };
    environment.bundleId = "app.velmora.Velmora";
    return environment;
}
} // namespace

TEST(MockReleaseProvider, WalksTheWholeRoadOfflineWithSimulatedSteps)
{
    test::TempHome home;
    QTemporaryDir prefix;
    auto provider
        = std::make_unique<MockReleaseProvider>(MockReleaseProvider::Source {}, "releases.json", 0, 1000000);
    // The key has to be read while the test still owns the provider; once moved into the updater
    // below, the pointer is null.
    installFirstRelease(prefix, provider->publicKey());
    EXPECT_EQ(provider->simulatedSteps(), 1) << "at least one step";
    const Tollwick::Environment environment = environmentFor(prefix, provider->publicKey());
    Tollwick updater("Velmora", "VelmoraApp", QStringLiteral("Velmora-linux-x86_64"),
        std::chrono::seconds(86400), nullptr, std::move(provider), environment);
    test::awaitTask(updater.check());
    // Fatal, because the next line dereferences the downloaded bundle.
    ASSERT_EQ(updater.state().kind, UpdateState::Kind::downloaded);
    EXPECT_EQ(updater.downloadedAppBundle()->version, "99.0.0");
    EXPECT_EQ(updater.releases().size(), 2);
    // A tag with script and region must still find the Chinese notes.
    updater.setPreferredChangelogLanguages({ "zh-Hans-CN" });
    EXPECT_TRUE(test::awaitTask(updater.localizedChangelog(updater.releases().first())).contains("模拟版本"));
}

TEST(MockReleaseProvider, AStepThatOutlivesTheUpdaterEndsWithoutIt)
{
    test::TempHome home;
    QTemporaryDir prefix;
    // Fetching the list and the manifest takes no time; the download waits on its step timer.
    auto provider
        = std::make_unique<MockReleaseProvider>(MockReleaseProvider::Source {}, "releases.json", 1, 50000000);
    installFirstRelease(prefix, provider->publicKey());
    const Tollwick::Environment environment = environmentFor(prefix, provider->publicKey());
    // Held by pointer so that the test can destroy the updater in the middle of a download.
    auto updater = std::make_unique<Tollwick>("Velmora", "VelmoraApp", QStringLiteral("Velmora-linux-x86_64"),
        std::chrono::seconds(86400), nullptr, std::move(provider), environment);
    std::exception_ptr failure;
    // Returns without waiting for the download, and the staging folder must already exist by then.
    // The callback writes to a local variable, which outlives the updater.
    updater->check(nullptr, [&](std::exception_ptr e) { failure = e; });
    const auto entries = [&] {
        // Hidden entries count too, so a staging folder with a leading dot is not missed.
        return QDir(prefix.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    ASSERT_EQ(entries().size(), 2) << "the download is staged beside the installation";

    // No event loop runs between this line and the next check, so the cancellation must be
    // delivered during destruction itself.
    updater.reset();
    EXPECT_TRUE(isCancelled(failure));
    // The step ends later, with no updater to return to; its staging folder goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return entries() == QStringList { "Velmora" }; }, 20000));
}

// Both failures surface as TollwickError when the task is awaited.
TEST(MockReleaseProvider, AMissingListOrAssetIsBadInput)
{
    MockReleaseProvider missing(MockReleaseProvider::Source {}, "nothing.json", 1, 0);
    EXPECT_THROW(test::awaitTask(missing.fetchReleases({}, {}, nullptr)), TollwickError);
    EXPECT_THROW(test::awaitTask(
                     missing.fetchAssetData({ "CHANGELOG.fr.md", {}, ContentType::unknown }, nullptr, 1000)),
        TollwickError);
}

TEST(MockReleaseProvider, FindsItsListInMocksFirstAndItsAssetsAtTheTopFirst)
{
    QTemporaryDir root;
    const auto put = [&](const QString& path, const QByteArray& bytes) {
        // Creates the parent folders first, since opening a file for writing does not.
        QDir().mkpath(QFileInfo(root.filePath(path)).path());
        QFile file(root.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    // A list of one release in which nothing but the tag varies, so the tag tells which copy was
    // read.
    const auto release = [](const char* tag) {
        return QByteArray(R"([{"tag_name":")") + tag
            + R"(","prerelease":false,"assets":[],"body":"","name":"","html_url":""}])";
    };
    // Files with the same name hold different content at the two levels, which makes the search
    // order visible. Lists prefer Mocks, so both.json gives 2.0.0; assets prefer the top, so
    // notes.md gives "top".
    put("Mocks/both.json", release("2.0.0"));
    put("both.json", release("1.0.0"));
    put("top.json", release("3.0.0"));
    put("notes.md", "top");
    put("Mocks/notes.md", "mocks");
    put("Mocks/only.md", "only in mocks");
    put("Mocks/sub/.hidden/changelog.MD", "deep");

    // The list's name is fixed at construction, so each lookup gets its own provider.
    const auto releasesOf = [&](const QString& name) {
        MockReleaseProvider provider(MockReleaseProvider::Source {}, name, 1, 0);
        provider.setResourceRoot(root.path());
        return test::awaitTask(provider.fetchReleases({}, {}, nullptr));
    };
    EXPECT_EQ(releasesOf("both.json").first().tag_name.text(), "2.0.0") << "the copy in Mocks";
    EXPECT_EQ(releasesOf("top.json").first().tag_name.text(), "3.0.0") << "else the top level";
    // Seen from Mocks this path names the existing both.json at the top, so it must fail for
    // climbing out, not for want of a file.
    EXPECT_THROW(releasesOf("../both.json"), TollwickError);

    MockReleaseProvider provider(MockReleaseProvider::Source {}, "both.json", 1, 0);
    provider.setResourceRoot(root.path());
    const auto bytesOf = [&](const QString& name) {
        return test::awaitTask(provider.fetchAssetData({ name, {}, ContentType::unknown }, nullptr, 1000));
    };
    EXPECT_EQ(bytesOf("notes.md"), "top");
    EXPECT_EQ(bytesOf("only.md"), "only in mocks");
    // The match lies two folders below Mocks, one of them hidden, and differs in the case of both
    // name and suffix.
    EXPECT_EQ(bytesOf("CHANGELOG.md"), "deep") << "the walk ignores letter case";
    EXPECT_THROW(bytesOf("missing.md"), TollwickError);
}

TEST(MockReleaseProvider, AReleaseOfferedOnlyAsZipOrGzipWalksTheRoadToo)
{
    struct Case {
        const char* archive;
        const char* contentType;
    };
    const Case cases[] = { { "zip", "application/zip" }, { "tar.gz", "application/x-gzip" },
        { "tar.xz", "application/x-xz" } };
    for (const Case& c : cases) {
        test::TempHome home;
        QTemporaryDir prefix;

        // The list offers this one archive with its manifest and signature.
        const QString base = QStringLiteral("Velmora-linux-x86_64-2.0.0");
        // Gives, for example, Velmora-linux-x86_64-2.0.0.zip. The manifest and signature share the
        // base name without the archive suffix.
        const QString archive = base + QLatin1Char('.') + QLatin1String(c.archive);
        // The name fills both places marked %1, in the asset's name and at the end of its URL.
        const auto asset = [](const QString& name, const char* type) {
            return QStringLiteral(
                R"({"name":"%1","content_type":"%2","browser_download_url":"https://velmora.app/mock/%1"})")
                .arg(name, QLatin1String(type));
        };
        // Declared outside any inner block so that the list, which the provider is given by path,
        // stays on disk until the check is over.
        QTemporaryDir lists;
        QFile list(lists.filePath("releases.json"));
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write(
            QStringLiteral(R"([{"tag_name":"2.0.0","prerelease":false,"name":"","html_url":"","body":"",)"
                           R"("assets":[%1,%2,%3]}])")
                .arg(asset(archive, c.contentType), asset(base + ".manifest.json", "application/json"),
                    asset(base + ".manifest.json.sig", "application/octet-stream"))
                .toUtf8());
        list.close();

        auto provider = std::make_unique<MockReleaseProvider>(
            MockReleaseProvider::Source { MockReleaseProvider::Source::Kind::fileURL, list.fileName() },
            QString(), 1, 0);
        installFirstRelease(prefix, provider->publicKey());
        const Tollwick::Environment environment = environmentFor(prefix, provider->publicKey());
        Tollwick updater("Velmora", "VelmoraApp", QStringLiteral("Velmora-linux-x86_64"),
            std::chrono::seconds(86400), nullptr, std::move(provider), environment);
        // An exception is recorded with the archive type and a readable description; the state
        // check that follows then ends the test.
        try {
            test::awaitTask(updater.check());
        } catch (...) {
            ADD_FAILURE() << c.archive << ": " << describeError(std::current_exception()).toStdString();
        }
        ASSERT_EQ(updater.state().kind, UpdateState::Kind::downloaded) << c.archive;
        EXPECT_EQ(updater.downloadedAppBundle()->version, "2.0.0") << c.archive;
    }
}
