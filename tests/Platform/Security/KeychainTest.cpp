/*
 * Checks that the in-memory keychain and the Secret Service one give the same answers to the same
 * calls. The contract cases run once per implementation, each on a new keychain object and a
 * random service name, and the calls are made inside offMainThread. The remaining tests cover what
 * only one side has: items that must match what secret-tool sees, the in-memory keychain's failure
 * switches, and the text of a status. An ASSERT inside one of the lambdas returns from that lambda
 * only, which ends the test because the lambda is its whole body.
 */
#include "Platform/Security/InMemoryKeychain.h"
#include "Platform/Security/SecretServiceKeychain.h"
#include "tests/fakes/KeyringSession.h"
#include "tests/support/OffMainThread.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace velmora::security;
using velmora::test::KeyringSession;

namespace {

// A service of its own per test, so tests never see each other's items in the shared keyring.
QString uniqueService()
{
    // Being random, the name also keeps items left behind by an interrupted run from matching a
    // later one.
    return QStringLiteral("velmora.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

struct Implementation {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // or underscores, as GoogleTest requires.
    const char* name;
    bool needsKeyring;
    // A factory rather than a ready object, so that nothing is constructed at registration and
    // SetUp can check for the keyring first.
    std::function<std::shared_ptr<Keychain>()> make;
};

// The fake must behave as the Secret Service does, so both run the same cases. Keychain calls may wait
// for the user, so they are made off the main thread, as the program makes them.
class KeychainContract : public ::testing::TestWithParam<Implementation> {
protected:
    void SetUp() override
    {
        if (GetParam().needsKeyring) {
            VELMORA_REQUIRE_KEYRING(session);
        }
        keychain = GetParam().make();
    }

    std::shared_ptr<Keychain> keychain;
    // GoogleTest builds a new fixture for each test, so this initializer gives each one a fresh
    // name.
    QString service = uniqueService();
};

TEST_P(KeychainContract, MissingItemIsNotFoundRatherThanAFailure)
{
    velmora::test::offMainThread([&] {
        const KeychainQuery query { service, QStringLiteral("nobody"), {} };
        const KeychainReadResult read = keychain->read(query);
        EXPECT_EQ(read.status, KeychainStatus::ItemNotFound) << read.describe().toStdString();
        // Removing what isn't there reports the same status as reading it, so a caller can tell
        // "nothing to delete" from a real failure.
        EXPECT_EQ(keychain->remove(query).status, KeychainStatus::ItemNotFound);
    });
}

TEST_P(KeychainContract, WriteReplacesAndRemoveDeletes)
{
    velmora::test::offMainThread([&] {
        const KeychainQuery query { service, QStringLiteral("account-1"), {} };
        ASSERT_TRUE(keychain->write(query, "first").ok());
        EXPECT_EQ(keychain->read(query).data, QByteArray("first"));

        const KeychainResult replaced = keychain->write(query, "second");
        ASSERT_TRUE(replaced.ok()) << replaced.describe().toStdString();
        EXPECT_EQ(keychain->read(query).data, QByteArray("second"));

        // Had the second write added an item beside the first, a removal that took just one would
        // leave the other for the next read to find.
        EXPECT_TRUE(keychain->remove(query).ok());
        EXPECT_EQ(keychain->read(query).status, KeychainStatus::ItemNotFound)
            << "one write must leave one item";
    });
}

TEST_P(KeychainContract, BytesComeBackUnchanged)
{
    velmora::test::offMainThread([&] {
        // The explicit length matters: the bytes are ff fe 00 and the five letters of "token", 8
        // in all, and without it the array would end at the zero byte after 2. The empty value
        // must come back as a successful read, not as a missing item.
        const QByteArray values[]
            = { QByteArray(), QByteArray("\xff\xfe\x00token", 8), QByteArray("t\xc3\xa9st") };
        int account = 0;
        for (const QByteArray& value : values) {
            // Each value gets its own account ("0", "1", "2"), so a read can't be satisfied by
            // what an earlier round wrote.
            const KeychainQuery query { service, QString::number(account++), {} };
            ASSERT_TRUE(keychain->write(query, value).ok());
            const KeychainReadResult read = keychain->read(query);
            ASSERT_TRUE(read.ok()) << read.describe().toStdString();
            // Compared as hex so that a mismatch prints legibly: the second value shows as
            // fffe00746f6b656e.
            EXPECT_EQ(read.data.toHex(), value.toHex());
        }
    });
}

TEST_P(KeychainContract, AccessGroupNarrowsEveryOperation)
{
    velmora::test::offMainThread([&] {
        const KeychainQuery groupA { service, QStringLiteral("acc"), QStringLiteral("group.a") };
        const KeychainQuery groupB { service, QStringLiteral("acc"), QStringLiteral("group.b") };
        const KeychainQuery anyGroup { service, QStringLiteral("acc"), {} };
        ASSERT_TRUE(keychain->write(groupA, "a").ok());
        // Same service and account as the write before, but the group differs, so this must add a
        // second item and not replace the first.
        ASSERT_TRUE(keychain->write(groupB, "b").ok());

        EXPECT_EQ(keychain->read(groupA).data, QByteArray("a"));
        EXPECT_EQ(keychain->read(groupB).data, QByteArray("b"));
        // Only success is checked, since both "a" and "b" match and the contract doesn't say which
        // is returned.
        EXPECT_TRUE(keychain->read(anyGroup).ok()) << "a query without group matches items of every group";

        EXPECT_TRUE(keychain->remove(groupA).ok());
        EXPECT_EQ(keychain->read(groupA).status, KeychainStatus::ItemNotFound);
        EXPECT_EQ(keychain->read(groupB).data, QByteArray("b")) << "another group's item is not removed";
    });
}

TEST_P(KeychainContract, CallsFromManyThreadsAllLand)
{
    velmora::test::offMainThread([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The thread number is captured by value because the loop changes it while the thread
            // runs. The write results aren't looked at here; the reads below reveal a lost write.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i)
                    keychain->write({ service, QStringLiteral("t%1-%2").arg(t).arg(i), {} },
                        QByteArray::number(t * 10 + i));
            });
        }
        // The reads may start only once every writer is done, and destroying a thread that was not
        // joined would terminate the program.
        for (auto& thread : threads)
            thread.join();
        // Each pair has its own value, as i stays below 10: thread 2, round 3 wrote 23 under
        // "t2-3". A write that landed under the wrong account therefore shows up as a wrong
        // number.
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(keychain->read({ service, QStringLiteral("t%1-%2").arg(t).arg(i), {} }).data,
                    QByteArray::number(t * 10 + i));
    });
}

INSTANTIATE_TEST_SUITE_P(Implementations, KeychainContract,
    ::testing::Values(
        Implementation { "InMemory", false, [] { return std::make_shared<InMemoryKeychain>(); } },
        Implementation { "SecretService", true, [] { return std::make_shared<SecretServiceKeychain>(); } }),
    [](const auto& info) { return std::string(info.param.name); });

// --- Against the real keyring, checked with the Secret Service's own command-line tool ----------

TEST(SecretServiceKeychain, ItemsAreTheOnesSecretToolSees)
{
    velmora::test::offMainThread([&] {
        VELMORA_REQUIRE_KEYRING(session);
        SecretServiceKeychain keychain;
        const QString service = uniqueService();
        const KeychainQuery query { service, QStringLiteral("acc"), {} };

        ASSERT_TRUE(keychain.write(query, "first").ok());
        // Finding the item this way proves that it carries attributes named service and account,
        // and that its secret is the plain bytes written.
        auto lookup = session->secretTool({ QStringLiteral("lookup"), QStringLiteral("service"), service,
            QStringLiteral("account"), QStringLiteral("acc") });
        EXPECT_EQ(lookup.exitCode, 0) << lookup.errors.constData();
        EXPECT_EQ(lookup.output, QByteArray("first"));

        ASSERT_TRUE(keychain.write(query, "second").ok());
        // Searches by service alone, with --all, so a duplicate would be listed too. It has to run
        // before the tool stores its own item under the same service, which would raise the count
        // of secrets to 2.
        const auto search = session->secretTool(
            { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"), service });
        // secret-tool prints the attributes on its standard error and the rest on standard output.
        const QByteArray listing = search.output + search.errors;
        EXPECT_EQ(listing.count("attribute.account = acc"), 1) << "replaced, not added:\n"
                                                               << listing.constData();
        EXPECT_EQ(listing.count("secret = "), 1) << listing.constData();
        EXPECT_TRUE(listing.contains("secret = second")) << listing.constData();

        // An item another program stored is found by service and account alone.
        const auto stored = session->secretTool(
            { QStringLiteral("store"), QStringLiteral("--label=other"), QStringLiteral("service"), service,
                QStringLiteral("account"), QStringLiteral("from-tool") },
            "tool-secret");
        ASSERT_EQ(stored.exitCode, 0) << stored.errors.constData();
        EXPECT_EQ(
            keychain.read({ service, QStringLiteral("from-tool"), {} }).data, QByteArray("tool-secret"));

        ASSERT_TRUE(keychain.remove(query).ok());
        // Asks the tool again, so the removal is confirmed by the keyring itself and not just by
        // the keychain's own answer.
        lookup = session->secretTool({ QStringLiteral("lookup"), QStringLiteral("service"), service,
            QStringLiteral("account"), QStringLiteral("acc") });
        EXPECT_NE(lookup.exitCode, 0) << "the item must be gone";
        EXPECT_TRUE(lookup.output.isEmpty());
    });
}

// --- The fake's failure switches, which other modules' tests rely on ---------------------------

TEST(InMemoryKeychain, FailureSwitchesKeepStoredValues)
{
    velmora::test::offMainThread([&] {
        InMemoryKeychain keychain;
        const KeychainQuery query { QStringLiteral("s"), QStringLiteral("a"), {} };
        ASSERT_TRUE(keychain.write(query, "kept").ok());

        // This switch fails writes alone; the read below still succeeds while it is on.
        keychain.setWriteFailure(KeychainStatus::NotAvailable);
        EXPECT_EQ(keychain.write(query, "lost").status, KeychainStatus::NotAvailable);
        EXPECT_EQ(keychain.read(query).data, QByteArray("kept")) << "a failed write keeps the earlier value";

        keychain.setWriteFailure(std::nullopt);
        // The general switch makes reads and removals fail as well. It is turned off again before
        // the stored value is compared, which shows that the failed removal deleted nothing.
        keychain.setFailure(KeychainStatus::NotAvailable);
        EXPECT_EQ(keychain.read(query).status, KeychainStatus::NotAvailable);
        EXPECT_EQ(keychain.remove(query).status, KeychainStatus::NotAvailable);
        keychain.setFailure(std::nullopt);
        EXPECT_EQ(keychain.storedValue(query), QByteArray("kept"));
    });
}

TEST(KeychainStatusText, DescribesKnownAndUnknownStatuses)
{
    velmora::test::offMainThread([&] {
        EXPECT_EQ(keychainStatusMessage(12345), QStringLiteral("Unknown error"));
        const KeychainResult failure
            = KeychainResult::failure(KeychainStatus::NotAvailable, QStringLiteral("no bus"));
        // The description is the status number, its message in parentheses, then a colon and the
        // detail given to failure(). Only the start and the end are checked, so the rest of the
        // message can change freely.
        EXPECT_TRUE(failure.describe().startsWith(QStringLiteral("-25291 (No keychain is available.")))
            << failure.describe().toStdString();
        EXPECT_TRUE(failure.describe().endsWith(QStringLiteral(": no bus")));
    });
}

} // namespace
