#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/BrokenSecretService.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/fakes/OnOwnSessionBus.h"
#include "tests/fakes/SessionBus.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <sys/stat.h>

using namespace velmora;
using namespace velmora::security;

namespace {

// The keyring of a user (a keyring daemon of the test's own) on a session bus of the suite's own.
class KeyringChangesHandsTest : public test::OnOwnSessionBus<::testing::Test> {
protected:
    void SetUp() override
    {
        OnOwnSessionBus::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        daemon = std::make_unique<test::KeyringDaemon>(*bus);
        if (!daemon->isRunning()) {
            if (test::KeyringSession::mustRun())
                FAIL() << daemon->failureReason().toStdString();
            GTEST_SKIP() << daemon->failureReason().toStdString();
        }
    }

    // The turns' meeting place lives in the data folder.
    test::TempHome home;
    std::unique_ptr<test::KeyringDaemon> daemon;
    const KeychainQuery query { QStringLiteral("velmora.test"), QStringLiteral("acc"), {} };
};

// The user's keyring daemon ends while the program runs, and the name passes to a broken stand-in, to
// a fresh daemon, and to the daemon started again on its keyrings, which it finds locked.
TEST_F(KeyringChangesHandsTest, EachCallReachesWhoeverHoldsTheNameNow)
{
    test::SessionBus& bus = *KeyringChangesHandsTest::bus;
    SecretServiceKeychain keychain({ 5000, std::chrono::minutes(10) });
    ASSERT_TRUE(test::offMainThread([&] { return keychain.write(query, "first"); }).ok());
    ASSERT_EQ(test::offMainThread([&] { return keychain.read(query); }).data, QByteArray("first"));

    std::unique_ptr<test::BrokenSecretService> broken;
    struct Step {
        const char* what;
        std::function<void()> change;
        std::int32_t status;
        // Words the status comes with, from whoever holds the name.
        const char* words;
    };
    const Step steps[] = {
        { "the daemon ends, and nothing takes the name", [&] { daemon->end(); }, KeychainStatus::NotAvailable,
            "" },
        { "a broken stand-in takes the name",
            [&] {
                broken = std::make_unique<test::BrokenSecretService>(
                    bus, test::BrokenSecretService::Answer::WithAnError);
            },
            KeychainStatus::Internal, "doesn't exist" },
        { "a fresh keyring daemon takes its place",
            [&] {
                broken.reset();
                daemon = std::make_unique<test::KeyringDaemon>(bus);
            },
            KeychainStatus::ItemNotFound, "" },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const KeychainReadResult read = test::offMainThread([&] { return keychain.read(query); });
        EXPECT_EQ(read.status, step.status) << read.describe().toStdString();
        EXPECT_TRUE(read.message.contains(QLatin1String(step.words))) << read.describe().toStdString();
        EXPECT_FALSE(read.message.contains(QLatin1String(":1."))) << "the bus name of a program that is gone";
        if (broken)
            EXPECT_GT(broken->calls(), 0) << "the stand-in was never asked";
    }
    ASSERT_TRUE(daemon->isRunning());
    const KeychainResult written = test::offMainThread([&] { return keychain.write(query, "second"); });
    EXPECT_TRUE(written.ok()) << written.describe().toStdString();
    EXPECT_EQ(daemon
                  ->secretTool({ QStringLiteral("lookup"), QStringLiteral("service"), query.service,
                      QStringLiteral("account"), query.account })
                  .output,
        QByteArray("second"));

    // The bus starts the daemon again, on its keyrings, which it finds locked: the keyring is asked to
    // unlock (its prompt cannot show here), and once the user unlocks it the item is read.
    test::KeyringSession::PromptWatch prompts(bus.address());
    ASSERT_TRUE(prompts.isWatching());
    ASSERT_TRUE(daemon->startAgainLocked()) << daemon->failureReason().toStdString();
    const KeychainReadResult locked = test::offMainThread([&] { return keychain.read(query); });
    EXPECT_EQ(locked.status, KeychainStatus::InteractionNotAllowed) << locked.describe().toStdString();
    EXPECT_GT(prompts.promptsUntilNow(), 0) << "no unlock prompt was asked for";
    ASSERT_TRUE(daemon->unlock());
    const KeychainReadResult unlocked = test::offMainThread([&] { return keychain.read(query); });
    EXPECT_EQ(unlocked.data, QByteArray("second")) << unlocked.describe().toStdString();
}

// What another program (a second Velmora) writes in the keyring is news to this one: the Secret Service
// announces the item it created, changed or deleted.
TEST_F(KeyringChangesHandsTest, AnotherProgramsItemsAreNews)
{
    SecretServiceKeychain keychain;
    // The first call starts the watch of the service; a read changes no item.
    ASSERT_TRUE(test::offMainThread([&] { return keychain.read(query); }).notFound());
    QSignalSpy news(&SecretServiceOwner::shared(), &SecretServiceOwner::itemsChanged);
    const auto anotherProgram = [&](const QStringList& arguments, const QByteArray& input = {}) {
        news.clear();
        ASSERT_EQ(daemon->secretTool(arguments, input).exitCode, 0);
        EXPECT_TRUE(news.wait(20000) || !news.isEmpty());
    };
    const QStringList item { QStringLiteral("service"), query.service, QStringLiteral("account"),
        query.account };
    anotherProgram(
        QStringList { QStringLiteral("store"), QStringLiteral("--label=theirs") } + item, "theirs");
    anotherProgram(QStringList { QStringLiteral("clear") } + item);
}

// Another program's turn at the keyring's changes keeps this one waiting until it ends; one that does
// not end within the patience given is not waited for any longer. Two keychains of one process take
// turns as two programs do.
TEST_F(KeyringChangesHandsTest, ChangesTakeTurnsWithAnotherProgram)
{
    SecretServiceKeychain mine;
    SecretServiceKeychain theirs;
    auto theirTurn = test::offMainThread([&] { return theirs.guardChanges(std::chrono::seconds(10)); });
    ASSERT_TRUE(theirTurn);
    EXPECT_FALSE(test::offMainThread([&] { return mine.guardChanges(std::chrono::milliseconds(200)); }));
    auto myTurn = std::async(std::launch::async, [&] { return mine.guardChanges(std::chrono::seconds(20)); });
    theirTurn.reset();
    EXPECT_TRUE(myTurn.get());
}

// A locked keyring is asked to unlock only by an unlock: a read, a write and a removal that may not
// ask fail as locked with no prompt, and leave the items as they are. The unlock asks once (its prompt
// cannot show here, so the keyring ends it as dismissed: the user's answer). Unlocked elsewhere, the
// calls go through, and an unlock asks nothing.
TEST_F(KeyringChangesHandsTest, ALockedKeyringIsAskedToUnlockOnlyByAnUnlock)
{
    SecretServiceKeychain keychain({ 5000, std::chrono::minutes(10) });
    const KeychainQuery other { query.service, QStringLiteral("other"), {} };
    ASSERT_TRUE(test::offMainThread([&] { return keychain.write(query, "kept"); }).ok());
    ASSERT_TRUE(daemon->lock());
    test::KeyringSession::PromptWatch prompts(bus->address());
    ASSERT_TRUE(prompts.isWatching());

    constexpr auto never = Keychain::Unlocking::Never;
    const auto lockedOut
        = [](const KeychainResult& result) { return result.status == KeychainStatus::InteractionNotAllowed; };
    const KeychainReadResult read = test::offMainThread([&] { return keychain.read(query, never); });
    EXPECT_TRUE(lockedOut(read)) << read.describe().toStdString();
    const KeychainResult written = test::offMainThread([&] { return keychain.write(other, "new", never); });
    EXPECT_TRUE(lockedOut(written)) << written.describe().toStdString();
    const KeychainResult removed = test::offMainThread([&] { return keychain.remove(query, never); });
    EXPECT_TRUE(lockedOut(removed)) << removed.describe().toStdString();
    EXPECT_TRUE(test::offMainThread([&] { return keychain.read(other, never); }).notFound())
        << "a missing item is missing, locked or not";
    EXPECT_EQ(prompts.promptsUntilNow(), 0);

    const KeychainResult dismissed = test::offMainThread([&] { return keychain.unlock(); });
    EXPECT_EQ(dismissed.status, KeychainStatus::UserCanceled) << dismissed.describe().toStdString();
    EXPECT_EQ(prompts.promptsUntilNow(), 1);

    ASSERT_TRUE(daemon->unlock());
    EXPECT_EQ(test::offMainThread([&] { return keychain.read(query, never); }).data, QByteArray("kept"));
    EXPECT_TRUE(test::offMainThread([&] { return keychain.write(other, "new", never); }).ok());
    EXPECT_TRUE(test::offMainThread([&] { return keychain.unlock(); }).ok());
    EXPECT_TRUE(test::offMainThread([&] { return keychain.remove(other, never); }).ok());
    EXPECT_EQ(prompts.promptsUntilNow(), 1);
}

// The user's login keyring lacks the "default" alias (it names a keyring the user deleted): the
// program's items are in the login keyring, and so is the unlock. Locked, the unlock asks once, to
// unlock it; unlocked, an unlock asks nothing, and the changes go into it, a new keyring never asked
// for.
TEST_F(KeyringChangesHandsTest, WithoutADefaultKeyringTheLoginKeyringIsUnlockedAndWrittenTo)
{
    SecretServiceKeychain keychain({ 5000, std::chrono::minutes(10) });
    const KeychainQuery other { query.service, QStringLiteral("other"), {} };
    const KeychainQuery asked { query.service, QStringLiteral("asked"), {} };
    ASSERT_TRUE(test::offMainThread([&] { return keychain.write(query, "kept"); }).ok());
    ASSERT_TRUE(daemon->startAgainWithoutADefaultKeyring()) << daemon->failureReason().toStdString();
    const auto askTheService = [&](const QStringList& call) {
        QProcess send;
        send.start(QStringLiteral("dbus-send"),
            QStringList { QStringLiteral("--bus=") + bus->address(), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets") }
                + call);
        return send.waitForFinished(20000) ? send.readAllStandardOutput() : QByteArray();
    };
    ASSERT_TRUE(askTheService(
        { QStringLiteral("org.freedesktop.Secret.Service.ReadAlias"), QStringLiteral("string:default") })
                    .contains("object path \"/\""))
        << "a collection has the alias";
    // The keyrings' paths, one a line.
    const auto collections = [&] {
        QByteArrayList paths;
        for (const QByteArray& line :
            askTheService({ QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                              QStringLiteral("string:org.freedesktop.Secret.Service"),
                              QStringLiteral("string:Collections") })
                .split('\n')) {
            if (line.contains("object path"))
                paths << line.trimmed();
        }
        return paths.join('\n').toStdString();
    };
    const std::string collectionsBefore = collections();
    ASSERT_NE(collectionsBefore.find("/collection/login"), std::string::npos) << collectionsBefore;
    test::KeyringSession::PromptWatch prompts(bus->address());
    ASSERT_TRUE(prompts.isWatching());
    constexpr auto never = Keychain::Unlocking::Never;

    const KeychainResult dismissed = test::offMainThread([&] { return keychain.unlock(); });
    EXPECT_EQ(dismissed.status, KeychainStatus::UserCanceled) << dismissed.describe().toStdString();
    EXPECT_EQ(prompts.promptsUntilNow(), 1);

    ASSERT_TRUE(daemon->unlock());
    const KeychainResult unlocked = test::offMainThread([&] { return keychain.unlock(); });
    EXPECT_TRUE(unlocked.ok()) << "the unlock of an unlocked login keyring: "
                               << unlocked.describe().toStdString();
    const KeychainResult written = test::offMainThread([&] { return keychain.write(other, "new", never); });
    EXPECT_TRUE(written.ok()) << written.describe().toStdString();
    const KeychainResult writtenAsking = test::offMainThread([&] { return keychain.write(asked, "asked"); });
    EXPECT_TRUE(writtenAsking.ok()) << writtenAsking.describe().toStdString();
    EXPECT_EQ(prompts.promptsUntilNow(), 1) << "a new keyring was asked for";
    EXPECT_EQ(test::offMainThread([&] { return keychain.read(query, never); }).data, QByteArray("kept"));
    for (const auto& [item, value] :
        { std::pair { other, QByteArray("new") }, { asked, QByteArray("asked") } }) {
        const auto found = daemon->secretTool({ QStringLiteral("lookup"), QStringLiteral("service"),
            item.service, QStringLiteral("account"), item.account });
        EXPECT_EQ(found.output, value) << found.errors.toStdString();
    }
    EXPECT_EQ(collections(), collectionsBefore) << "a new keyring was made";
}

// Takes a turn at the keyring's changes for the test below, in a program of its own, and holds it until
// its standard input closes.
TEST(KeyringTurnHolder, HoldsATurnUntilItsInputCloses)
{
    if (qEnvironmentVariableIsEmpty("VELMORA_TEST_HOLD_KEYRING_TURN"))
        GTEST_SKIP()
            << "only as the other program of ChangesTakeTurnsWithAProgramOfAnotherSessionOrDataFolder";
    SecretServiceKeychain keychain;
    auto turn = test::offMainThread([&] { return keychain.guardChanges(std::chrono::seconds(20)); });
    ASSERT_TRUE(turn);
    std::fputs("turn held\n", stdout);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) { }
}

// Another Velmora of the user's on the same keyring: started in another session (another login, or
// with another runtime folder) on the same keyring's files, or in this session (so on its keyring
// daemon) with a data folder of its own. The two still take turns at the keyring's changes.
TEST(KeyringTurnTest, ChangesTakeTurnsWithAProgramOfAnotherSessionOrDataFolder)
{
    struct Case {
        const char* what;
        bool theirRuntimeFolder;
        bool theirDataFolder;
    };
    const Case cases[] = {
        { "another session, the same data folder", true, false },
        { "the same session, another data folder", false, true },
    };
    test::TempHome home;
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    const auto putBack = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", runtimeBefore); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir myRuntime;
        QTemporaryDir theirs;
        ASSERT_TRUE(myRuntime.isValid() && theirs.isValid());
        qputenv("XDG_RUNTIME_DIR", myRuntime.path().toUtf8());
        QProcess them;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (c.theirRuntimeFolder)
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), theirs.path());
        if (c.theirDataFolder)
            environment.insert(QStringLiteral("XDG_DATA_HOME"), theirs.path());
        environment.insert(QStringLiteral("VELMORA_TEST_HOLD_KEYRING_TURN"), QStringLiteral("1"));
        them.setProcessEnvironment(environment);
        them.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        them.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--gtest_filter=KeyringTurnHolder.HoldsATurnUntilItsInputCloses") });
        ASSERT_TRUE(them.waitForStarted(10000));
        QByteArray said;
        while (!said.contains("turn held") && them.waitForReadyRead(30000))
            said += them.readAllStandardOutput();
        ASSERT_TRUE(said.contains("turn held")) << said.toStdString();

        SecretServiceKeychain mine;
        EXPECT_FALSE(test::offMainThread([&] { return mine.guardChanges(std::chrono::milliseconds(300)); }))
            << "the other program's turn did not keep this one out";
        auto myTurn
            = std::async(std::launch::async, [&] { return mine.guardChanges(std::chrono::seconds(30)); });
        them.closeWriteChannel();
        EXPECT_TRUE(myTurn.get());
        EXPECT_TRUE(them.waitForFinished(30000));
        EXPECT_EQ(them.exitCode(), 0) << said.toStdString();
    }
    // The meeting place in the data folder is this user's alone.
    const QFileInfo folder(home.dataHome() + QStringLiteral("/velmora/keyring-turn"));
    EXPECT_TRUE(folder.isDir() && !folder.isSymLink());
    EXPECT_EQ(folder.permissions()
            & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                | QFile::ExeOther),
        QFile::Permissions());
}

// The descriptors of this process open on `path`'s file.
int descriptorsOn(const QString& path)
{
    struct stat planted { };
    if (::lstat(QFile::encodeName(path).constData(), &planted) != 0)
        return 0;
    int open = 0;
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        struct stat info { };
        if (::stat(QFile::encodeName(QStringLiteral("/proc/self/fd/") + name).constData(), &info) == 0
            && info.st_dev == planted.st_dev && info.st_ino == planted.st_ino)
            ++open;
    }
    return open;
}

// Where a lock file of the keyring's turn belongs, in the data folder or in the runtime folder, stands
// something that is not a regular file of this user's (a named pipe, a link), or the runtime folder is
// open to other users. The turn neither opens nor locks it: it goes on with the other lock, and says which
// path holds what.
TEST(KeyringTurnTest, ALockFileThatIsNotThisUsersRegularFileIsNeitherOpenedNorLocked)
{
    test::TempHome home;
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    const auto putBack = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", runtimeBefore); });
    struct Case {
        const char* what;
        bool inRuntimeFolder;
        std::function<bool(const QString& folder, const QString& path)> plant;
        const char* said;
        bool namesTheFolder = false; // what the words name: the folder, or the lock file
    };
    const Case cases[] = {
        { "a named pipe in the runtime folder", true,
            [](const QString&, const QString& path) {
                return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
            },
            "is a named pipe" },
        { "a link in the runtime folder", true,
            [](const QString& folder, const QString& path) {
                QFile target(folder + QStringLiteral("/elsewhere"));
                return target.open(QIODevice::WriteOnly) && QFile::link(target.fileName(), path);
            },
            "is a symbolic link" },
        { "a runtime folder others may write in", true,
            [](const QString& folder, const QString&) {
                return ::chmod(QFile::encodeName(folder).constData(), 0777) == 0;
            },
            "other users may write in", true },
        { "a named pipe in the data folder", false,
            [](const QString&, const QString& path) {
                return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
            },
            "is a named pipe" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir runtime;
        ASSERT_TRUE(runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString dataFolder = home.dataHome() + QStringLiteral("/velmora/keyring-turn");
        ASSERT_TRUE(QDir().mkpath(dataFolder));
        QFile::remove(dataFolder + QStringLiteral("/changes.lock"));
        const QString folder = c.inRuntimeFolder ? runtime.path() : dataFolder;
        const QString path = folder
            + (c.inRuntimeFolder ? QStringLiteral("/velmora-keyring-changes.lock")
                                 : QStringLiteral("/changes.lock"));
        ASSERT_TRUE(c.plant(folder, path));

        SecretServiceKeychain keychain;
        testing::internal::CaptureStderr();
        auto turn = test::offMainThread([&] { return keychain.guardChanges(std::chrono::seconds(10)); });
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(turn) << "the other lock still gives the turn";
        EXPECT_EQ(descriptorsOn(path), 0) << "what stands at " << path.toStdString() << " was opened";
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        const QString named = c.namesTheFolder ? folder : path;
        EXPECT_NE(said.find(named.toStdString()), std::string::npos) << said;
        turn.reset();
        QFile::remove(path);
    }
}

} // namespace
