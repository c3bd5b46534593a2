/*
 * Runs KeychainStorage against an InMemoryKeychain and checks what each outcome of the store
 * becomes for the caller: a value, nothing, a log line or a thrown KeychainError. The test bodies
 * run through test::offMainThread, and each makes its own keychain, so no item or injected failure
 * passes from one test to the next. A failure set with setFailure stays in force for the calls
 * that follow it. The log checks depend on LogCapture, which routes Qt messages into a list
 * through a file-wide pointer.
 */
#include "BetterAuth/KeychainStorage.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "tests/support/OffMainThread.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace velmora;
using betterauth::KeychainError;
using betterauth::KeychainStorage;
using security::InMemoryKeychain;
namespace KeychainStatus = security::KeychainStatus;

namespace {

// Qt takes a plain function as its message handler, which can carry no state, so this pointer
// tells capture where to append. While it is null, messages reaching capture are dropped.
QStringList* captured = nullptr;
void capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (captured)
        captured->append(message);
}

// Collects the log lines written while it lives.
struct LogCapture {
    // Keep only one LogCapture alive at a time: the pointer to this list is shared, and the
    // destructor clears it instead of going back to an earlier list.
    QStringList lines;
    QtMessageHandler previous;
    LogCapture()
    {
        // The list is set before the handler goes in, so the first message routed to capture
        // already has a place to go.
        captured = &lines;
        previous = qInstallMessageHandler(capture);
    }
    ~LogCapture()
    {
        // The earlier handler comes back before the pointer is cleared, so later messages go to it
        // and not to capture.
        qInstallMessageHandler(previous);
        captured = nullptr;
    }
};

TEST(KeychainStorage, MissingKeyReadsAsNothingWithoutALogLine)
{
    // The storage waits for the keychain: a worker's call, as in the program.
    test::offMainThread([] {
        auto keychain = std::make_shared<InMemoryKeychain>();
        KeychainStorage storage(QStringLiteral("BetterAuth"), std::nullopt, keychain);
        LogCapture log;
        EXPECT_EQ(storage.read(QStringLiteral("never")), std::nullopt);
        EXPECT_EQ(storage.get(QStringLiteral("never")), std::nullopt);
        EXPECT_EQ(storage.load(QStringLiteral("never")), std::nullopt);
        EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(QLatin1Char('\n')).toStdString();

        // The same absent key now meets a failing store. read still answers nothing, but it logs
        // the status, so the log is what tells a failure from a missing item.
        keychain->setFailure(KeychainStatus::NotAvailable);
        EXPECT_EQ(storage.read(QStringLiteral("never")), std::nullopt);
        // An ASSERT, because first() on an empty list is not allowed; the test must stop here if
        // nothing was logged.
        ASSERT_EQ(log.lines.size(), 1);
        EXPECT_TRUE(log.lines.first().startsWith(QStringLiteral("Keychain read error: -25291")))
            << log.lines.first().toStdString();
    });
}

TEST(KeychainStorage, SaveReplacesAndTextNeedsValidUTF8)
{
    // The storage waits for the keychain: a worker's call, as in the program.
    test::offMainThread([] {
        auto keychain = std::make_shared<InMemoryKeychain>();
        KeychainStorage storage(QStringLiteral("BetterAuth"), std::nullopt, keychain);
        EXPECT_TRUE(storage.save(QStringLiteral("k"), QStringLiteral("one")));
        EXPECT_TRUE(storage.save(QStringLiteral("k"), QStringLiteral("two")));
        // One item after two saves shows that the second replaced the first and added no
        // duplicate.
        EXPECT_EQ(keychain->itemCount(), 1);
        EXPECT_EQ(storage.get(QStringLiteral("k")), QStringLiteral("two"));

        // The bytes ff and fe occur nowhere in valid UTF-8. The text getter therefore answers
        // nothing, while read hands back the same two bytes. The length 2 is given explicitly.
        storage.saveData(QStringLiteral("bin"), QByteArray("\xff\xfe", 2));
        EXPECT_EQ(storage.get(QStringLiteral("bin")), std::nullopt);
        EXPECT_EQ(storage.read(QStringLiteral("bin")), QByteArray("\xff\xfe", 2));

        storage.remove(QStringLiteral("k"));
        storage.remove(QStringLiteral("k")); // a missing item is no error
        EXPECT_EQ(storage.get(QStringLiteral("k")), std::nullopt);
    });
}

TEST(KeychainStorage, AccessGroupIsPartOfEveryQuery)
{
    // The storage waits for the keychain: a worker's call, as in the program.
    test::offMainThread([] {
        auto keychain = std::make_shared<InMemoryKeychain>();
        KeychainStorage plain(QStringLiteral("BetterAuth"), std::nullopt, keychain);
        KeychainStorage groupA(QStringLiteral("BetterAuth"), QStringLiteral("team.a"), keychain);
        KeychainStorage groupB(QStringLiteral("BetterAuth"), QStringLiteral("team.b"), keychain);
        EXPECT_EQ(plain.baseQuery(QStringLiteral("k")).accessGroup, std::nullopt);
        EXPECT_EQ(groupA.baseQuery(QStringLiteral("k")).accessGroup, QStringLiteral("team.a"));

        groupA.save(QStringLiteral("k"), QStringLiteral("a"));
        // Service and key are the same for both storages, so only the access group keeps the item
        // of team.a out of reach of team.b.
        EXPECT_EQ(groupB.get(QStringLiteral("k")), std::nullopt);
        groupB.remove(QStringLiteral("k"));
        EXPECT_EQ(groupA.get(QStringLiteral("k")), QStringLiteral("a")) << "another group's item stays";
    });
}

TEST(KeychainStorage, FailuresRaiseDescribedErrors)
{
    // The storage waits for the keychain: a worker's call, as in the program.
    test::offMainThread([] {
        auto keychain = std::make_shared<InMemoryKeychain>();
        KeychainStorage storage(QStringLiteral("BetterAuth"), std::nullopt, keychain);
        // A status without a known description, so the messages below end in "Unknown error";
        // -25300 at the end of the test shows the described case.
        keychain->setFailure(12345);
        try {
            storage.save(QStringLiteral("k"), QStringLiteral("v"));
            // FAIL leaves the lambda at once, so the later checks run only if save threw.
            FAIL() << "expected a save error";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.kind(), KeychainError::Kind::SaveError);
            EXPECT_EQ(error.localizedDescription(),
                QStringLiteral("Failed to save to keychain: 12345 (Unknown error)"));
        }
        // A read that must not pass a failure off as "nothing stored" says it, with the store's words.
        try {
            storage.load(QStringLiteral("k"));
            FAIL() << "expected a read error";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.kind(), KeychainError::Kind::UnexpectedError);
            EXPECT_EQ(error.status(), 12345);
            EXPECT_EQ(error.detail(), QStringLiteral("in-memory failure"));
        }
        try {
            storage.remove(QStringLiteral("k"));
            FAIL() << "expected a delete error";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.localizedDescription(),
                QStringLiteral("Failed to delete from keychain: 12345 (Unknown error)"));
        }
        EXPECT_EQ(KeychainError(KeychainError::Kind::UnexpectedError, -25300).localizedDescription(),
            QStringLiteral("Unexpected keychain error: -25300 (The specified item could not be found in the "
                           "keychain.)"));
    });
}

} // namespace
