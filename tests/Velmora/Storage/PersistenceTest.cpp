/*
 * Tests the storage layer mostly through a real store file: a test changes objects in the view
 * context, saves, calls reopen() and fetches again, so that what it checks has passed through the
 * file. A save may finish after the call that asked for it, so tests wait for its result, for the
 * context's saves or for hasChanges() to turn false before they count on the file. Several tests
 * edit or lock the file through sqlite3 or another program between two openings to set up a state
 * the storage classes would not produce themselves. The hot keys and the Localizer's languages are
 * shared state, so a test that sets languages sets them back to an empty list when it is done with
 * them.
 */
#include "StorageTestSupport.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Worker.h"
#include "Velmora/Storage/HotKeyName.h"
#include "Velmora/Storage/StoreOpenFailure.h"
#include "tests/support/CapturedStdout.h"
#include "tests/support/DataFileAlone.h"
#include "tests/support/HeldStoreWrite.h"
#include "tests/support/OtherProgram.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/StoreSaves.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <sqlite3.h>
#include <sys/stat.h>

using namespace velmora;
using namespace velmora::storage;
using velmora::store::Timestamp;
using velmora::test::prompts;

namespace {

// The helpers ask view() at each call and keep no objects, so they can be used on both sides of a
// reopen().
class PersistenceTest : public test::StorageTest {
protected:
    std::vector<GPTSession> allSessions() { return GPTSession::fetch(view(), GPTSession::fetchRequest()); }
    std::vector<GPTAnswer> allAnswers() { return GPTAnswer::fetch(view(), GPTAnswer::fetchRequest()); }
    // Sorting by timestamp_ gives the exchanges a fixed order. The tests compare the prompts as
    // lists, and a fetch without a sort promises no order.
    std::vector<GPTAnswer> answersOf(const GPTSession& session)
    {
        return GPTAnswer::fetch(view(),
            { GPTAnswer::kEntityName, Predicates::session(session),
                { { QStringLiteral("timestamp_"), true } } });
    }
};

TEST_F(PersistenceTest, StoreFileCarriesTheAttributeNamesAsColumns)
{
    // The save is not waited for: the checks below read only the schema and the journal mode, not
    // the row.
    bot();
    view().save();
    const QString file = storeFilePath();
    EXPECT_TRUE(file.endsWith(QStringLiteral("/velmora/dazedoru.sqlite"))) << file.toStdString();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    struct Table {
        const char* name;
        QStringList columns;
    };
    // Attributes end in an underscore, while the links agent, belongsTo and session are columns
    // under their plain names. The check goes one way: each listed column must exist, and a table
    // may have more.
    const Table tables[] = {
        { "GPTConversation",
            { "uuid_", "name_", "desc_", "icon_", "prompt_", "shortcut_", "timestamp_", "modelSource_",
                "modelInstanceId_", "modelId_", "withContext_", "autoAddSelectedText_", "typingInPlace_" } },
        { "GPTSession",
            { "uuid_", "title_", "createdAt_", "updatedAt_", "archived_", "contextSnippet_",
                "contextSourceAppName_", "contextSourceBundleId_", "agent" } },
        { "GPTAnswer",
            { "uuid_", "role_", "prompt_", "response_", "timestamp_", "parentMessageId_",
                "contextClearedAfterThis_", "failure_", "belongsTo", "session" } },
    };
    for (const auto& table : tables) {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?)", -1, &statement, nullptr),
            SQLITE_OK);
        sqlite3_bind_text(statement, 1, table.name, -1, SQLITE_STATIC);
        QStringList columns;
        while (sqlite3_step(statement) == SQLITE_ROW)
            columns << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        for (const auto& column : table.columns)
            EXPECT_TRUE(columns.contains(column)) << table.name << " lacks " << column.toStdString();
    }
    sqlite3_stmt* statement = nullptr;
    // Write-ahead logging is recorded in the database file itself, so this separate read-only
    // connection reports the mode the store chose.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    // sqlite3_close refuses to close a connection that still has an open statement, so the
    // statement goes first.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(PersistenceTest, AStoreWrittenBeforeAnswersKeptTheirFailureOpensWithEveryExchange)
{
    const auto owner = bot();
    answer(owner, QStringLiteral("old"));
    ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    // The edit has to fall between reopen() and the next use of view(), so that the store meets
    // the old schema when allAnswers() opens it.
    reopen();
    // The file as the first schema left it: no failure_ column, schema version 1.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storeFilePath().toUtf8().constData(), &db), SQLITE_OK);
    // The version has to go back together with the column: otherwise the file would claim a schema
    // whose column it lacks, and would not look like an older store.
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE GPTAnswer DROP COLUMN failure_; PRAGMA user_version = 1", nullptr,
                  nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    const auto answers = allAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].prompt_(), QStringLiteral("old"));
    // An exchange from before the column existed reads as having no failure at all, not as having
    // an empty one.
    EXPECT_FALSE(answers[0].failure_());
    // Writing a failure and reading it after another reopen() shows that the column was added to
    // the file and not just tolerated as missing on reading.
    answers[0].setFailure_(QStringLiteral("cut off"));
    ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    reopen();
    ASSERT_EQ(allAnswers().size(), 1u);
    EXPECT_EQ(allAnswers()[0].failure_(), QStringLiteral("cut off"));
}

TEST_F(PersistenceTest, MissingUuidIsCreatedOnceAndNameDefaultsToEmpty)
{
    // The order of these checks matters. uuid_() reads the stored value and leaves it absent,
    // while the first id() creates and stores one; after that id(), uuid() and uuid_() all agree.
    auto conversation = GPTConversation::insert(view());
    EXPECT_EQ(conversation.uuid_(), std::nullopt);
    EXPECT_EQ(conversation.name(), QString());
    const QUuid first = conversation.id();
    EXPECT_FALSE(first.isNull());
    EXPECT_EQ(conversation.uuid(), first);
    EXPECT_EQ(conversation.uuid_(), first);

    auto session = GPTSession::insert(view());
    const QUuid sessionId = session.uuid();
    EXPECT_EQ(session.id(), sessionId);
    EXPECT_EQ(HotKeyName::editMode(conversation), store::uuidText(first) + QStringLiteral(".edit"));
    EXPECT_EQ(HotKeyName::chatMode(conversation), store::uuidText(first) + QStringLiteral(".chat"));
    // 32 hexadecimal digits and 4 hyphens make 36 characters, so the text has no braces. It is
    // also upper case, and the hot key names are built from it, so a change of format would change
    // those names too.
    EXPECT_EQ(store::uuidText(first).size(), 36);
    EXPECT_EQ(store::uuidText(first), store::uuidText(first).toUpper());
}

TEST_F(PersistenceTest, CreatedSessionHasEveryFieldSetAndIsUnsaved)
{
    auto owner = bot();
    view().save();
    // Taken before create(), so it is a lower bound for createdAt_, which in turn is the lower
    // bound for updatedAt_.
    const Timestamp before = Timestamp::now();
    auto session = GPTSession::create(QStringLiteral("Title"), owner, view());
    EXPECT_TRUE(session.object().isInserted());
    EXPECT_FALSE(session.uuid_().value_or(QUuid()).isNull());
    EXPECT_EQ(session.title_(), QStringLiteral("Title"));
    // This has to stop the test, because the lines below dereference both optionals.
    ASSERT_TRUE(session.createdAt_() && session.updatedAt_());
    EXPECT_GE(*session.createdAt_(), before);
    EXPECT_GE(*session.updatedAt_(), *session.createdAt_());
    // The two stamps may be read from the clock one after the other, so they need not be equal,
    // only less than 1'000'000 microseconds, one second, apart.
    EXPECT_LT(session.updatedAt_()->microsecondsSinceEpoch() - session.createdAt_()->microsecondsSinceEpoch(),
        1'000'000);
    EXPECT_FALSE(session.archived_());
    EXPECT_EQ(session.agent(), owner);
    for (const auto& text :
        { session.contextSnippet_(), session.contextSourceAppName_(), session.contextSourceBundleId_() })
        EXPECT_EQ(text, QString()); // empty, not absent
}

TEST_F(PersistenceTest, AddAnswerAppendsAtTheEndAndSaves)
{
    auto owner = bot();
    for (int i = 0; i < 3; ++i)
        owner.addAnswer(answer(owner, QStringLiteral("p%1").arg(i)));
    // This exchange gets only a prompt here. Its link to the bot and its place after p0, p1 and p2
    // must both come from addAnswer, which the checks on own[3] and on the order confirm.
    auto fresh = GPTAnswer::insert(view());
    fresh.setPrompt_(QStringLiteral("new"));
    owner.addAnswer(fresh);
    // The test calls no save() itself: what is found after reopen() was saved by addAnswer.
    EXPECT_TRUE(test::waitForSaves(view()));
    reopen();
    // Besides repairing identifiers, this returns the bots of the store, newest first, so many
    // tests use it simply to fetch them again after a reopen().
    auto reloaded = migrateConversationUUIDs(container());
    ASSERT_EQ(reloaded.size(), 1u);
    const auto own = reloaded[0].own_();
    EXPECT_EQ(prompts(own), (QStringList { "p0", "p1", "p2", "new" }));
    EXPECT_EQ(own[3].belongsTo(), reloaded[0]);
}

TEST_F(PersistenceTest, CopyOfAnUnsavedBotTakesItsPlaceInTheViewContext)
{
    auto& shortcuts = desktop::KeyboardShortcuts::shared();
    // The source lives in the scratch context, apart from the store, so that the test can tell
    // whether copy() puts the new bot, and its exchanges with it, into the view context.
    auto source = GPTConversation::insert(scratchMainQueueContext());
    source.setName_(QStringLiteral("Draft"));
    source.setWithContext_(true);
    const desktop::Shortcut keys { 0x6b, foundation::Modifier::Alt | foundation::Modifier::Super };
    shortcuts.setShortcut(HotKeyName::chatMode(source), keys);
    auto old = GPTAnswer::insert(scratchMainQueueContext());
    old.setPrompt_(QStringLiteral("q"));
    // The parent identifier is set so that its loss in the copy can be seen; the prompt and the
    // cleared flag are set so that their transfer can be seen.
    old.setParentMessageId_(QUuid::createUuid());
    old.setContextClearedAfterThis_(true);
    source.addAnswer(old);

    auto copy = source.copy();
    ASSERT_FALSE(copy.isNull());
    EXPECT_EQ(copy.context(), &view());
    EXPECT_NE(copy.uuid_(), source.uuid_());
    EXPECT_EQ(copy.name(), QStringLiteral("Draft"));
    EXPECT_TRUE(copy.withContext_());
    // The test gave the source no model, yet the copy names the source "default" and holds an
    // empty model identifier instead of an absent one.
    EXPECT_EQ(copy.modelSource_(), QStringLiteral("default"));
    EXPECT_EQ(copy.modelId_(), QString());
    EXPECT_TRUE(copy.timestamp_().has_value());

    // The chat hot key moves instead of being duplicated: after the copy the source has none and
    // the copy has the same keys. The edit hot key was not set on the source, so the copy has none
    // either.
    EXPECT_EQ(shortcuts.shortcut(HotKeyName::chatMode(source)), std::nullopt);
    EXPECT_EQ(shortcuts.shortcut(HotKeyName::chatMode(copy)), keys);
    EXPECT_EQ(shortcuts.shortcut(HotKeyName::editMode(copy)), std::nullopt);
    // Exactly one name is registered, and it is the copy's plain identifier text, without the
    // ".edit" or ".chat" ending.
    EXPECT_EQ(registrar->registered, QStringList { store::uuidText(copy.uuid()) });

    const auto copied = copy.own_();
    ASSERT_EQ(copied.size(), 1u);
    // Each copied exchange is an object of its own with a new identifier. It keeps the prompt and
    // the cleared flag, but drops its parent and belongs to no session, and its response is an
    // empty text.
    EXPECT_NE(copied[0].uuid_(), old.uuid_());
    EXPECT_FALSE(copied[0].uuid_().value_or(QUuid()).isNull());
    EXPECT_EQ(copied[0].prompt_(), QStringLiteral("q"));
    EXPECT_EQ(copied[0].response_(), QString());
    EXPECT_EQ(copied[0].parentMessageId_(), std::nullopt);
    EXPECT_TRUE(copied[0].session().isNull());
    EXPECT_TRUE(copied[0].contextClearedAfterThis_());

    // The source stays a scratch bot that no fetch of the store finds.
    EXPECT_EQ(source.own_().size(), 1u);
    // This saves the view context, which holds the copy but not the source, so one bot is found
    // after reopen().
    EXPECT_TRUE(copy.save());
    reopen();
    EXPECT_EQ(migrateConversationUUIDs(container()).size(), 1u);

    // A bot without exchanges and without any value set can be copied too; the copy gets the same
    // default model source.
    auto empty = GPTConversation::insert(scratchMainQueueContext()).copy();
    EXPECT_TRUE(empty.own_().empty());
    EXPECT_EQ(empty.modelSource_(), QStringLiteral("default"));
}

TEST_F(PersistenceTest, DeleteBotRemovesEverythingThatRefersToIt)
{
    auto doomed = bot(QStringLiteral("doomed"));
    auto keep = bot(QStringLiteral("keep"));
    auto s1 = GPTSession::create(QStringLiteral("s1"), doomed, view());
    auto s2 = GPTSession::create(QStringLiteral("s2"), doomed, view());
    // Exchanges 1 and 3 go to s1, and 0, 2 and 4 to s2, so the deletion has to reach exchanges in
    // more than one session.
    for (int i = 0; i < 5; ++i)
        answer(doomed, QStringLiteral("a%1").arg(i), i % 2 ? s1 : s2);
    answer(keep, QStringLiteral("kept"));
    view().save();
    auto& shortcuts = desktop::KeyboardShortcuts::shared();
    const desktop::Shortcut keys { 0x61, foundation::Modifier::Control };
    // A bot can hold keys under three names: its plain identifier, the edit mode and the chat
    // mode. deleteBot must release all three.
    for (const auto& name :
        { store::uuidText(doomed.uuid()), HotKeyName::editMode(doomed), HotKeyName::chatMode(doomed) })
        shortcuts.setShortcut(name, keys);

    EXPECT_TRUE(doomed.deleteBot());
    EXPECT_TRUE(test::waitForSaves(view()));
    for (const auto& name :
        { store::uuidText(doomed.uuid()), HotKeyName::editMode(doomed), HotKeyName::chatMode(doomed) })
        EXPECT_EQ(shortcuts.shortcut(name), std::nullopt) << name.toStdString();
    reopen();
    EXPECT_TRUE(allSessions().empty());
    EXPECT_EQ(prompts(allAnswers()), QStringList { "kept" });
    EXPECT_EQ(migrateConversationUUIDs(container()).size(), 1u);

    // A bot in no context only loses its hot keys.
    EXPECT_TRUE(GPTConversation().deleteBot());
}

TEST_F(PersistenceTest, FailedDeleteIsReportedAndStillFreesTheHotKeys)
{
    auto doomed = bot(QStringLiteral("doomed"));
    ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    auto& shortcuts = desktop::KeyboardShortcuts::shared();
    const desktop::Shortcut keys { 0x62, foundation::Modifier::Control };
    shortcuts.setShortcut(HotKeyName::editMode(doomed), keys);

    // The failure applies to one commit only. That is what lets the second deleteBot() below
    // succeed on the same object without any reset.
    view().failNextCommitForTesting(QStringLiteral("disk full"));
    testing::internal::CaptureStdout();
    // The callback shares ownership of the result. If the wait below times out and the test
    // returns early, a callback that comes later still writes to living memory.
    const auto heard = std::make_shared<std::optional<store::SaveResult>>();
    // isFollowing() says that the outcome is not known yet. It arrives through the callback, which
    // is why the test waits for heard before it ends the capture and reads the printed line.
    EXPECT_TRUE(doomed.deleteBot([heard](const store::SaveResult& later) { *heard = later; }).isFollowing());
    ASSERT_TRUE(QTest::qWaitFor([&heard] { return heard->has_value(); }, 30000));
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_TRUE((*heard)->isFailed());
    // rfind with position 0 can match only at the start, so a result of 0 means that the output
    // begins with this text.
    EXPECT_EQ(line.rfind("Conversation delete error: disk full", 0), 0u) << line;
    // The bot is listed nowhere any more: its keys must not stay grabbed for it.
    EXPECT_EQ(shortcuts.shortcut(HotKeyName::editMode(doomed)), std::nullopt);

    EXPECT_TRUE(doomed.deleteBot());
    reopen();
    EXPECT_TRUE(migrateConversationUUIDs(container()).empty());
}

TEST_F(PersistenceTest, MigrateConversationUUIDsRepairsAndSavesOnlyWhenNeeded)
{
    auto older = bot(QStringLiteral("older"));
    older.setTimestamp_(Timestamp(1'000'000));
    auto newer = bot(QStringLiteral("newer"));
    newer.setTimestamp_(Timestamp(2'000'000));
    ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    // The spy is attached after the first save has been written, so it counts only what happens
    // from here on. The list that needs no repair must leave it at 0.
    QSignalSpy saves(&view(), &store::Context::didSave);
    auto list = migrateConversationUUIDs(container());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name(), QStringLiteral("newer"));
    EXPECT_EQ(saves.count(), 0);

    // Removing the identifier and saving makes the stored bot need a repair. "older" has the
    // smaller timestamp, 1'000'000 against 2'000'000, so it is list[1] in the newest-first list.
    older.setUuid_(std::nullopt);
    view().save();
    list = migrateConversationUUIDs(container());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[1].uuid_().has_value());
    EXPECT_TRUE(test::waitForSaves(view()));
    // One save is the explicit one that stored the missing identifier, the other is the one made
    // by the repair: 0 + 1 + 1 = 2.
    EXPECT_EQ(saves.count(), 2);
}

TEST_F(PersistenceTest, MigrateConversationUUIDsReplacesTextThatIsNoUuid)
{
    bot(QStringLiteral("damaged"));
    view().save();
    reopen();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storeFilePath().toUtf8().constData(), &db), SQLITE_OK);
    // Plain SQL is used because the objects take a QUuid and so could not store this text.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE GPTConversation SET uuid_ = 'not-a-uuid'", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);

    const auto bots = migrateConversationUUIDs(container());
    ASSERT_EQ(bots.size(), 1u);
    const QUuid repaired = bots[0].uuid_().value_or(QUuid());
    EXPECT_FALSE(repaired.isNull());
    // A repair that stayed in memory would be made anew after this reopen(), with a different
    // identifier. Getting the same one back shows that it was saved.
    reopen();
    EXPECT_EQ(migrateConversationUUIDs(container()).at(0).uuid_(), repaired);
}

// The exchanges go to the session of the same bot that is not archived and has the latest
// updatedAt_, with createdAt_ deciding a tie. When there is no such session, a new one is made for
// them.
TEST_F(PersistenceTest, DeleteSessionMovesAnswersToTheRightFallback)
{
    struct Other {
        const char* title;
        qint64 updated;
        qint64 created;
        bool archived;
    };
    struct Case {
        const char* name;
        std::vector<Other> others;
        const char* expectedFallback; // title of the session that ends up with the exchanges
        size_t expectedSessions;
    };
    // With others at 10, 30 and 20, the one at 30 receives the exchanges and three sessions remain
    // once the doomed one is gone. With two at 30, creation 2 beats creation 1. An archived
    // session is kept but not used, so a new one joins it, which makes 2.
    const Case cases[] = {
        { "only session", {}, "新会话", 1 },
        { "only other archived", { { "archived", 50, 1, true } }, "新会话", 2 },
        { "latest change wins",
            { { "old", 10, 1, false }, { "recent", 30, 1, false }, { "mid", 20, 1, false } }, "recent", 3 },
        { "equal change, later creation wins", { { "early", 30, 1, false }, { "late", 30, 2, false } },
            "late", 2 },
    };
    for (const auto& c : cases) {
        reopen();
        // The cases share one store, so the sessions and exchanges of the case before are removed
        // first. Its bot stays, which does no harm: it has no sessions left to be counted. The
        // deletions are written by the save before deleteSession.
        for (const auto& s : allSessions())
            view().deleteObject(s.object());
        for (const auto& a : allAnswers())
            view().deleteObject(a.object());
        auto owner = bot();
        auto doomed = GPTSession::create(QStringLiteral("doomed"), owner, view());
        for (const auto& other : c.others) {
            auto s = GPTSession::create(QString::fromUtf8(other.title), owner, view());
            // create() stamps the session with the current time, so the small fixed times must be
            // set afterwards.
            s.setUpdatedAt_(Timestamp(other.updated));
            s.setCreatedAt_(Timestamp(other.created));
            s.setArchived_(other.archived);
        }
        answer(owner, QStringLiteral("x"), doomed);
        answer(owner, QStringLiteral("y"), doomed);
        ASSERT_TRUE(test::saveAndWait(view()).isWritten());

        // The second argument asks for the exchanges to be moved to another session before this
        // one goes.
        deleteSession(doomed, true, container());
        EXPECT_TRUE(test::waitForSaves(view())) << c.name;
        reopen();
        const auto sessions = allSessions();
        EXPECT_EQ(sessions.size(), c.expectedSessions + 0) << c.name; // the owner's sessions only
        const auto moved = allAnswers();
        ASSERT_EQ(moved.size(), 2u) << c.name;
        for (const auto& a : moved)
            EXPECT_EQ(a.session().title_(), QString::fromUtf8(c.expectedFallback)) << c.name;
        for (const auto& s : sessions)
            EXPECT_NE(s.title_(), QStringLiteral("doomed")) << c.name;
    }
}

TEST_F(PersistenceTest, DeleteSessionWithoutBotChangesNothing)
{
    auto owner = bot();
    auto orphan = GPTSession::create(QStringLiteral("orphan"), GPTConversation(), view());
    answer(owner, QStringLiteral("x"), orphan);
    view().save();
    // Although moving is asked for, a session without a bot offers no bot whose sessions could
    // take the exchanges. The call then leaves both the session and its exchange as they are.
    deleteSession(orphan, true, container());
    reopen();
    EXPECT_EQ(allSessions().size(), 1u);
    EXPECT_EQ(allAnswers().at(0).session().title_(), QStringLiteral("orphan"));
}

TEST_F(PersistenceTest, DeletingASessionWithoutMovingLeavesItsAnswersWithoutSession)
{
    auto owner = bot();
    auto session = GPTSession::create(QStringLiteral("s"), owner, view());
    answer(owner, QStringLiteral("x"), session);
    view().save();
    // Without moving, the exchange outlives its session: it stays in the store and its session
    // link becomes null, so deleting a session does not delete what was said in it.
    deleteSession(session, false, container());
    reopen();
    EXPECT_TRUE(allSessions().empty());
    ASSERT_EQ(allAnswers().size(), 1u);
    EXPECT_TRUE(allAnswers()[0].session().isNull());
}

TEST_F(PersistenceTest, RenameArchiveAndClearTouchTheSession)
{
    auto owner = bot();
    // Unlike GPTSession::create, which only inserts, createSession also saves, and the session
    // already has a permanent object ID when the call returns.
    auto session = createSession(owner, QStringLiteral("first"), container());
    ASSERT_FALSE(session.isNull());
    EXPECT_FALSE(session.objectID().isTemporary());
    // Reads the stamp afresh at each call, so that a comparison with last sees what the operation
    // before it has set.
    auto stamp = [&] { return session.updatedAt_().value_or(Timestamp()); };

    // Each comparison below is strict: every one of the three operations must move updatedAt_
    // forward, even a rename to an empty title or the clearing of a session that has no exchanges.
    Timestamp last = stamp();
    renameSession(session, QString());
    EXPECT_EQ(session.title_(), QString());
    EXPECT_GT(stamp(), last);
    last = stamp();
    setSessionArchived(session, true);
    EXPECT_TRUE(session.archived_());
    EXPECT_GT(stamp(), last);
    last = stamp();
    clearAnswers(session); // empty: still touched and saved
    EXPECT_GT(stamp(), last);
    EXPECT_TRUE(test::waitForSaves(view()));

    answer(owner, QStringLiteral("gone"), session);
    // This exchange belongs to the bot but to no session, so clearing the session must not reach
    // it.
    answer(owner, QStringLiteral("stays"));
    view().save();
    clearAnswers(session);
    reopen();
    EXPECT_EQ(prompts(allAnswers()), QStringList { "stays" });
    ASSERT_EQ(allSessions().size(), 1u);
    EXPECT_TRUE(allSessions()[0].archived_());
    // fetchSessions also returns archived sessions: the only session here was archived above and
    // is still listed.
    EXPECT_EQ(fetchSessions(migrateConversationUUIDs(container()).at(0), container()).size(), 1u);
}

TEST_F(PersistenceTest, FetchSessionsNewestChangeFirst)
{
    auto owner = bot();
    auto other = bot();
    // Each pair is the change time and the creation time, and the index becomes the title. By
    // change time, 30 comes before 20 and 10, and the two at 30 are ordered by creation, 2 before
    // 1, which gives 2, 1, 3, 0. The creation time 5 of the last pair does not lift it, as
    // creation only breaks ties.
    const qint64 stamps[][2] = { { 10, 1 }, { 30, 1 }, { 30, 2 }, { 20, 5 } };
    for (size_t i = 0; i < std::size(stamps); ++i) {
        auto s = GPTSession::create(QString::number(i), owner, view());
        s.setUpdatedAt_(Timestamp(stamps[i][0]));
        s.setCreatedAt_(Timestamp(stamps[i][1]));
    }
    GPTSession::create(QStringLiteral("not mine"), other, view());
    QStringList order;
    // Nothing has been saved at this point: the fetch also finds sessions that are merely inserted
    // in the view context, and leaves out the one of the other bot.
    for (const auto& s : fetchSessions(owner, container()))
        order << s.title_().value_or(QString());
    EXPECT_EQ(order, (QStringList { "2", "1", "3", "0" }));
}

TEST_F(PersistenceTest, DeleteAllAnswersAndMarkLastAnswer)
{
    auto owner = bot();
    markLastAnswerContextCleared(owner); // nothing to mark, still saves
    EXPECT_TRUE(test::waitForSaves(view()));

    auto session = GPTSession::create(QStringLiteral("s"), owner, view());
    answer(owner, QStringLiteral("a"), session);
    answer(owner, QStringLiteral("b"));
    EXPECT_TRUE(owner.save());
    // The last exchange is sought over the whole bot, not within a session: "b" has no session and
    // is marked, while "a" in session "s" stays unmarked.
    markLastAnswerContextCleared(owner);
    reopen();
    auto reloaded = migrateConversationUUIDs(container()).at(0);
    auto own = reloaded.own_();
    ASSERT_EQ(own.size(), 2u);
    EXPECT_FALSE(own[0].contextClearedAfterThis_());
    EXPECT_TRUE(own[1].contextClearedAfterThis_());

    // Removes the exchanges of the bot whether or not they have a session, and leaves the session
    // itself in place.
    deleteAllAnswers(reloaded);
    reopen();
    EXPECT_TRUE(allAnswers().empty());
    EXPECT_EQ(allSessions().size(), 1u);
}

// Clearing, marking and deleting exchanges concerns their links and flags: after a restart, none of
// them reads a stored answer.
TEST_F(PersistenceTest, ChangesToExchangesReadNoAnswer)
{
    struct Case {
        const char* name;
        std::function<void(const GPTConversation&, const GPTSession&)> change;
        // How many of the two exchanges of a case remain in the store after the change. lastMarked
        // is looked at only when some remain.
        int answersLeft;
        bool lastMarked = false;
    };
    const Case cases[] = {
        { "mark the last",
            [](const GPTConversation& b, const GPTSession&) { markLastAnswerContextCleared(b); }, 2, true },
        { "delete all", [](const GPTConversation& b, const GPTSession&) { deleteAllAnswers(b); }, 0 },
        { "clear the session", [](const GPTConversation&, const GPTSession& s) { clearAnswers(s); }, 0 },
        { "delete the session, keeping its exchanges",
            [this](const GPTConversation&, const GPTSession& s) { deleteSession(s, true, container()); }, 2 },
        { "delete the bot", [](const GPTConversation& b, const GPTSession&) { deleteConversation(b); }, 0 },
    };
    // 2 MiB for each answer, so a case writes 4 MiB of responses. Reading them just to change a
    // link or a flag would be costly, and that is what the test rules out.
    const QString longAnswer(2 * 1024 * 1024, QLatin1Char('a'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The enclosing block ends the life of these handles before reopen(), so that the
            // change below works on objects fetched from the file and not on ones that already
            // hold their answers.
            const auto owner = bot(QString::fromLatin1(c.name));
            const auto session = createSession(owner, QStringLiteral("s"), container());
            answer(owner, QStringLiteral("first"), session).setResponse_(longAnswer);
            answer(owner, QStringLiteral("second"), session).setResponse_(longAnswer);
            ASSERT_TRUE(test::saveAndWait(view()).isWritten());
            // The last case's long exchanges have the log folded as this one begins: a save that
            // follows that fold is written once it is done.
            ASSERT_TRUE(QTest::qWaitFor([this] { return !view().hasChanges(); }, 30000));
        }
        reopen();
        GPTConversation owner;
        for (const auto& each : GPTConversation::fetch(view(), GPTConversation::fetchRequest())) {
            if (each.name_() == QString::fromLatin1(c.name))
                owner = each;
        }
        const auto sessions = fetchSessions(owner, container());
        ASSERT_EQ(sessions.size(), 1u);
        QStringList reads;
        // Counts the SELECT statements that name the quoted column response_. Other statements,
        // such as an UPDATE or a DELETE, are let through.
        view().traceStatementsForTesting([&reads](const QString& sql) {
            if (sql.startsWith(QLatin1String("SELECT")) && sql.contains(QLatin1String("\"response_\"")))
                reads << sql;
        });
        c.change(owner, sessions.front());
        // The trace ends right after the change. The fetches further down read the responses on
        // purpose and must not be counted, and the callback refers to reads, which lives only as
        // long as this round of the loop.
        view().traceStatementsForTesting({});
        EXPECT_TRUE(reads.isEmpty()) << reads.join(QLatin1Char('\n')).toStdString();
        // Written at once, or once the start's fold of the long log it follows is done.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !view().hasChanges(); }, 30000));

        reopen();
        const auto left = GPTAnswer::fetch(view(), GPTAnswer::fetchRequest());
        ASSERT_EQ(int(left.size()), c.answersLeft);
        // Comparing inside EXPECT_TRUE keeps a failure message short; EXPECT_EQ would print both
        // texts of 2 MiB.
        for (const auto& each : left)
            EXPECT_TRUE(each.response_() == longAnswer);
        if (!left.empty()) {
            // With two exchanges left, the first must be unmarked in every case, and the last is
            // marked only in the case that marks it.
            EXPECT_FALSE(left.front().contextClearedAfterThis_());
            EXPECT_EQ(left.back().contextClearedAfterThis_(), c.lastMarked);
        }
        // The next case starts from an empty store.
        for (const auto& each : GPTConversation::fetch(view(), GPTConversation::fetchRequest()))
            deleteConversation(each);
        for (const auto& each : GPTAnswer::fetch(view(), GPTAnswer::fetchRequest()))
            view().deleteObject(each.object());
        ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    }
}

TEST_F(PersistenceTest, EnsureDefaultSessionGathersStrayAnswers)
{
    // Each bot stands for one outcome. A bot without exchanges gets no session. Three strays of an
    // unnamed bot get a new session with the default title, and those of a named bot one with the
    // bot's name. Where a session exists already, the single stray "w1" joins "w2" in it, which is
    // the answersMigrated=1 in the output.
    auto quiet = bot(QString());
    auto strays = bot(QString());
    auto named = bot(QStringLiteral("Named"));
    auto withSession = bot(QStringLiteral("has one"));
    for (int i = 0; i < 3; ++i)
        answer(strays, QStringLiteral("s%1").arg(i));
    answer(named, QStringLiteral("n"));
    auto existing = GPTSession::create(QStringLiteral("existing"), withSession, view());
    answer(withSession, QStringLiteral("w1"));
    answer(withSession, QStringLiteral("w2"), existing);
    view().save();

    testing::internal::CaptureStdout();
    ensureDefaultSessionInBackground(quiet, container());
    ensureDefaultSessionInBackground(strays, container());
    ensureDefaultSessionInBackground(named, container());
    ensureDefaultSessionInBackground(withSession, container());
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("[SESSION_CREATE] reason=ensureDefault orphanCount=3 id="), std::string::npos)
        << output;
    EXPECT_NE(output.find("[SESSION_USE_EXISTING] id="), std::string::npos) << output;
    EXPECT_NE(output.find("answersMigrated=1"), std::string::npos) << output;

    // Visible in the view context as soon as the call returns.
    EXPECT_TRUE(fetchSessions(quiet, container()).empty());
    const auto created = fetchSessions(strays, container());
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].title_(), kNewSessionTitle);
    EXPECT_EQ(prompts(answersOf(created[0])), (QStringList { "s0", "s1", "s2" }));
    ASSERT_EQ(fetchSessions(named, container()).size(), 1u);
    EXPECT_EQ(fetchSessions(named, container())[0].title_(), QStringLiteral("Named"));
    EXPECT_EQ(prompts(answersOf(existing)), (QStringList { "w1", "w2" }));
    for (const auto& a : strays.own_())
        EXPECT_EQ(a.session(), created[0]);

    // An identifier that names no bot (any more) is ignored without a word.
    auto gone = bot();
    view().save();
    // The ID is taken while the bot exists, so that after the deletion it is a well-formed ID that
    // no longer leads to a bot.
    const auto goneID = gone.objectID();
    deleteConversation(gone);
    testing::internal::CaptureStdout();
    auto background = container().newBackgroundContext();
    // performAndWait returns only when the block is done, so capturing the locals by reference is
    // sound and all output falls within the capture.
    background->performAndWait([&] { ensureDefaultSession(*background, goneID); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PersistenceTest, FailedSavesArePrintedAndKeptForLater)
{
    auto owner = bot(QStringLiteral("kept"));
    // Set after the bot was inserted and before save(), so it is this save that fails; the
    // insertion stays pending and hasChanges() remains true.
    view().failNextCommitForTesting(QStringLiteral("disk full"));
    const auto heard = std::make_shared<std::optional<store::SaveResult>>();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(owner.save([heard](const store::SaveResult& later) { *heard = later; }).isFollowing());
    ASSERT_TRUE(QTest::qWaitFor([&heard] { return heard->has_value(); }, 30000));
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_TRUE((*heard)->isFailed()) << "a failed save is not reported as success";
    EXPECT_EQ(line.rfind("Unresolved error disk full, {", 0), 0u) << line;
    EXPECT_TRUE(view().hasChanges());

    // A session whose save fails once it is written stays in the context for the next save.
    view().failNextCommitForTesting(QStringLiteral("disk full"));
    {
        // createSession takes no callback here, so the printed line is the only sign that its save
        // has failed. This capture can be read while it is running, which the polling below needs.
        test::CapturedStdout log;
        // The session is returned although its save is about to fail: the failure becomes known
        // only after the call.
        EXPECT_FALSE(createSession(owner, QStringLiteral("t"), container()).isNull());
        ASSERT_TRUE(QTest::qWaitFor([&log] { return log.text().contains("disk full"); }, 30000));
    }

    // Neither failure dropped anything, so this one save writes both the bot and the session, as
    // the checks after reopen() show.
    EXPECT_TRUE(test::saveAndWait(view()).isWritten());
    reopen();
    const auto bots = migrateConversationUUIDs(container());
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0].name(), QStringLiteral("kept"));
    EXPECT_EQ(fetchSessions(bots[0], container()).size(), 1u);
}

// While a worker writes (a long answer), the view context's save follows that write and fails only
// once it runs: each operation prints that failure as it prints one that comes at once, with its own
// words, and the changes stay for the next save.
TEST_F(PersistenceTest, AFollowingSaveThatFailsLaterIsPrintedByItsOperation)
{
    using Run = std::function<void(const GPTConversation&, const GPTSession&)>;
    struct Case {
        const char* name;
        Run run;
        // What the operation prints before the error. An empty prefix means that its line starts
        // with the error itself.
        const char* prefix;
    };
    const Case cases[] = {
        { "createSession", [this](const auto& owner, const auto&) { createSession(owner, "t", container()); },
            "" },
        { "deleteSession",
            [this](const auto&, const auto& session) { deleteSession(session, true, container()); }, "" },
        { "renameSession", [](const auto&, const auto& session) { renameSession(session, "renamed"); }, "" },
        { "setSessionArchived", [](const auto&, const auto& session) { setSessionArchived(session, true); },
            "" },
        { "clearAnswers", [](const auto&, const auto& session) { clearAnswers(session); },
            "clearAnswers(session) error: " },
        { "deleteAllAnswers", [](const auto& owner, const auto&) { deleteAllAnswers(owner); },
            "Unresolved error " },
        { "markLastAnswerContextCleared",
            [](const auto& owner, const auto&) { markLastAnswerContextCleared(owner); },
            "Unresolved error " },
        { "GPTConversation::save",
            [](const auto& owner, const auto&) {
                // The other operations change something themselves, but save() needs a pending
                // change to have something to write.
                owner.setName_(QStringLiteral("edited"));
                (void)owner.save();
            },
            "Unresolved error " },
        { "deleteBot", [](const auto& owner, const auto&) { (void)owner.deleteBot(); },
            "Conversation delete error: " },
        { "deleteConversation", [](const auto& owner, const auto&) { deleteConversation(owner); },
            "deleteConversation error: " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GPTConversation owner = bot(QString::fromLatin1(c.name));
        const GPTSession session = createSession(owner, QStringLiteral("s"), container());
        answer(owner, QStringLiteral("q"), session);
        // Where deleteSession moves the exchanges: without it, it would make a session and save twice,
        // and its second save would write what the first could not.
        createSession(owner, QStringLiteral("other"), container());
        ASSERT_TRUE(test::saveAndWait(view()).isWritten());

        // Held in an optional so that the worker's write can be ended in the middle of the round,
        // with reset().
        std::optional<test::HeldStoreWrite> held;
        held.emplace(container());
        // Without this wait the operation's save could be written before the worker holds the
        // store, and would then not be a following save.
        ASSERT_TRUE(held->waitUntilHeld());
        // Armed after the setup was written and the worker holds the store, so the failure is left
        // for the save that the operation asks for.
        view().failNextCommitForTesting(QStringLiteral("disk full"));
        c.run(owner, session);
        EXPECT_TRUE(view().hasChanges()) << "the save follows the worker's write";
        const QByteArray expected = QByteArray(c.prefix) + "disk full, {injected = true}\n";
        QByteArray printed;
        {
            // The capture begins before the worker lets go. The failure can be printed from that
            // moment on, and a later start could miss it.
            test::CapturedStdout log;
            held.reset();
            QElapsedTimer timer;
            timer.start();
            // The loop runs the event loop so that the outcome of the save can be delivered, and
            // gives up after 30 seconds.
            while (!log.text().contains(expected) && timer.elapsed() < 30000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            printed = log.text();
        }
        // The text must start the output or a line. With an empty prefix, a plain search would
        // also accept "Unresolved error disk full", that is, the words of another operation.
        EXPECT_TRUE(printed.startsWith(expected) || printed.contains("\n" + expected))
            << printed.toStdString();
        EXPECT_TRUE(view().hasChanges()) << "kept for the next save";
        // The injected failure has been used up, so this save goes through and the next case
        // starts with nothing pending.
        ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    }
}

// Another program holds the data file as the program ends: each line of what is lost names an exchange
// by what of it is not in the file (the exchange itself, or only its move, change or deletion), exchanges
// that would read alike share one line that counts them, and bots and sessions are counted apart. Once
// the program lets go and everything is written, nothing is named.
TEST_F(PersistenceTest, WhatIsNotWrittenNamesEachExchangeByWhatOfItIsLost)
{
    // Fixed times with an optional part in microseconds, so that two exchanges can differ in time
    // and still show the same second.
    const auto at = [](int hour, int minute, int second, int usec = 0) {
        return Timestamp::fromDateTime(QDateTime(QDate(2024, 5, 1), QTime(hour, minute, second)))
            .addMicroseconds(usec);
    };
    const auto exchange = [this](const GPTConversation& owner, const QString& prompt, Timestamp time,
                              const GPTSession& session = {}) {
        GPTAnswer made = answer(owner, prompt, session);
        made.setTimestamp_(time);
        return made;
    };
    const GPTConversation helper = bot(QStringLiteral("Helper"));
    const GPTConversation gone = bot(QStringLiteral("Gone"));
    const GPTSession first = createSession(helper, QStringLiteral("first"), container());
    const GPTSession second = createSession(helper, QStringLiteral("second"), container());
    // These exchanges are written before the other program takes the file. Only then do the edits
    // below count as a move, a deletion and a change, and not as new exchanges.
    const GPTAnswer moved = exchange(helper, QStringLiteral("moved"), at(9, 30, 0), first);
    const GPTAnswer deleted = exchange(helper, QStringLiteral("deleted"), at(9, 31, 0), first);
    const GPTAnswer changed = exchange(helper, QStringLiteral("changed"), at(9, 32, 0), first);
    exchange(gone, QStringLiteral("of a deleted bot"), at(9, 33, 0));
    ASSERT_TRUE(test::saveAndWait(view()).isWritten());

    test::OtherProgram other(storeFilePath(), test::OtherProgram::Holds::Writes);
    ASSERT_TRUE(other.holds()) << other.error().toStdString();
    // 100 and 900 microseconds lie within the same second, so the lines for these two would read
    // alike and become one line for 2 exchanges. The third, one second later, gets a line of its
    // own.
    exchange(helper, QStringLiteral("new"), at(10, 0, 0, 100), first);
    exchange(helper, QStringLiteral("new in the same second"), at(10, 0, 0, 900), first);
    exchange(helper, QStringLiteral("new a second later"), at(10, 0, 1), first);
    moved.setSession(second);
    view().deleteObject(deleted.object());
    changed.setResponse_(QStringLiteral("answered again"));
    // This takes the bot's exchange along. Its line cannot name the bot, which is gone as well,
    // and so says that the bot was deleted too. The deletion of the bot itself is one of the two
    // other changes.
    deleteConversation(gone);
    // The new title of this session is the second of the two changes counted apart from the
    // exchanges.
    renameSession(first, QStringLiteral("renamed"));
    EXPECT_TRUE(view().save().isFollowing());
    // Known once the write, on the store writer, met that program's lock.
    ASSERT_TRUE(QTest::qWaitFor([] { return dataFileHeldByAnotherProgram(); }, 30000));

    struct Case {
        const char* language;
        QStringList lines;
    };
    const Case cases[] = {
        { "en",
            { "2 exchanges with “Helper” from 2024-05-01 10:00:00",
                "the exchange with “Helper” from 2024-05-01 10:00:01",
                "the move of the exchange with “Helper” from 2024-05-01 09:30:00 to another session",
                "the deletion of the exchange with “Helper” from 2024-05-01 09:31:00",
                "a change to the exchange with “Helper” from 2024-05-01 09:32:00",
                "the deletion of an exchange from 2024-05-01 09:33:00 whose bot was deleted too",
                "other changes to bots and sessions: 2" } },
        { "zh-Hans",
            { "与“Helper”的 2 条对话（2024-05-01 10:00:00）", "与“Helper”的对话（2024-05-01 10:00:01）",
                "将与“Helper”的对话（2024-05-01 09:30:00）移到另一个会话",
                "删除与“Helper”的对话（2024-05-01 09:31:00）",
                "对与“Helper”的对话（2024-05-01 09:32:00）的更改",
                "删除一条对话（2024-05-01 09:33:00），其机器人也已删除", "对机器人和会话的其他更改：2 项" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        // The lines are put into words at this call, in the language set just before, so the same
        // pending changes can be described once for each language.
        QStringList lines = describePendingChanges();
        QStringList expected = c.lines;
        // Both lists are sorted, so the order of the lines is not part of what is checked.
        lines.sort();
        expected.sort();
        EXPECT_EQ(
            lines.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});

    other.letGo();
    QElapsedTimer timer;
    timer.start();
    // No new save is requested. The one that met the lock has to be written by itself once the
    // file is free.
    while (view().hasChanges() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(view().hasChanges()) << "not written once the program let go";
    EXPECT_EQ(describePendingChanges(), QStringList());
}

TEST_F(PersistenceTest, DeleteConversationLeavesHotKeysAlone)
{
    auto owner = bot();
    auto session = GPTSession::create(QStringLiteral("s"), owner, view());
    answer(owner, QStringLiteral("a"), session);
    view().save();
    auto& shortcuts = desktop::KeyboardShortcuts::shared();
    const desktop::Shortcut keys { 0x62, foundation::Modifier::Shift };
    shortcuts.setShortcut(HotKeyName::editMode(owner), keys);
    // Unlike deleteBot, this removes the bot with its sessions and exchanges but leaves the hot
    // keys to the caller, so the keys are still set right after the call.
    deleteConversation(owner);
    EXPECT_EQ(shortcuts.shortcut(HotKeyName::editMode(owner)), keys);
    EXPECT_TRUE(test::waitForSaves(view()));
    // Once the deletion is saved, the handle that the caller still has belongs to no context.
    EXPECT_EQ(owner.context(), nullptr);
    reopen();
    EXPECT_TRUE(migrateConversationUUIDs(container()).empty());
    EXPECT_TRUE(allSessions().empty());
    EXPECT_TRUE(allAnswers().empty());
}

TEST_F(PersistenceTest, InMemoryContainerLeavesNoFile)
{
    {
        // The test works only with containers it makes itself. Using view() would open the store
        // on disk and create the very file that must not exist.
        auto memory = makePersistentContainer(true);
        auto conversation = GPTConversation::insert(memory->viewContext());
        conversation.setName_(QStringLiteral("temp"));
        ASSERT_TRUE(test::saveAndWait(memory->viewContext()).isWritten());
    }
    EXPECT_FALSE(QFile::exists(storeFilePath()));
    // A second container in memory starts empty: what the first one saved ended with it.
    auto memory = makePersistentContainer(true);
    EXPECT_TRUE(migrateConversationUUIDs(*memory).empty());
}

} // namespace

namespace {
// Returns the permission bits together with the set-ID and sticky bits, without the file type. A
// failed stat gives 0, which matches none of the expected modes, so a missing file shows up as a
// mismatch.
mode_t modeOf(const QString& path)
{
    struct stat status { };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? (status.st_mode & 07777) : 0;
}
} // namespace

TEST_F(PersistenceTest, StoreAndItsFolderAreTheUsersAloneEvenWhenAnOlderRunLeftThemOpen)
{
    for (const bool existing : { false, true }) {
        SCOPED_TRACE(existing ? "left open by an older run" : "first start");
        // The store is let go before its folder is removed. The first round then starts without a
        // folder, the second with one that is too open.
        reopen();
        const QString folder = home.dataHome() + QStringLiteral("/velmora");
        QDir(folder).removeRecursively();
        if (existing) {
            // A store made before, with the umask's permissions on everything.
            ASSERT_TRUE(QDir().mkpath(folder));
            ::chmod(QFile::encodeName(folder).constData(), 0755);
            {
                // Opens a store in the folder just made; the bot is inserted through the same
                // shared view context that is saved here.
                auto& created = sharedPersistentContainer();
                bot(QStringLiteral("older"));
                ASSERT_TRUE(test::saveAndWait(created.viewContext()).isWritten());
            }
            reopen();
            // Closing the store may have removed the log and the index. Missing ones are created
            // empty, so that the next opening meets all three files with mode 0644.
            for (const char* suffix : { "", "-wal", "-shm" }) {
                const QString file = storeFilePath() + QLatin1String(suffix);
                if (!QFile::exists(file)) {
                    QFile touched(file);
                    ASSERT_TRUE(touched.open(QIODevice::WriteOnly));
                }
                ::chmod(QFile::encodeName(file).constData(), 0644);
            }
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        }
        // Opening the store for this bot is what has to narrow the permissions. The store stays
        // open during the checks, so the log and the index exist beside the data file.
        bot(QStringLiteral("private"));
        ASSERT_TRUE(test::saveAndWait(view()).isWritten());
        EXPECT_EQ(modeOf(folder), 0700u);
        for (const char* suffix : { "", "-wal", "-shm" }) {
            const QString file = storeFilePath() + QLatin1String(suffix);
            ASSERT_TRUE(QFile::exists(file)) << suffix;
            EXPECT_EQ(modeOf(file), 0600u) << "dazedoru.sqlite" << suffix;
        }
    }
}

// An end that could not fold the log in its time (a slow disk, another program reading the file) left
// what it wrote in the store's write-ahead log beside the data file. The next start folds it into the data
// file as soon as the store is open, though it writes nothing, and off the main thread: the data file copied
// alone holds every bot again, and the log, long as the last run's answers made it, is emptied.
TEST_F(PersistenceTest, TheNextStartFoldsWhatAnEndLeftInTheLogEvenWhenItOnlyReads)
{
    bot(QStringLiteral("kept"));
    ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    // Folds the first bot into the data file, so that the file alone starts from a known count of
    // one row and whatever is added later can be told apart.
    ASSERT_EQ(container().foldLog(std::chrono::steady_clock::now() + std::chrono::seconds(60)),
        store::LogFold::Whole);
    reopen();
    const QString path = storeFilePath();
    {
        // The end's writes, left in the log as an end leaves them.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        // By default the last connection to close folds the log and deletes it. This setting turns
        // that off, so the inserted rows stay in the log.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // The automatic fold is off as well, or the large commit would trigger it. The prompt
        // repeats 14 characters 449389 times, 6291446 bytes, just short of 6 MiB, and the page
        // overhead takes the log over it. Both rows have valid identifiers, so the next start has
        // nothing to repair and therefore nothing to write.
        const QByteArray sql = "PRAGMA wal_autocheckpoint = 0; "
                               "INSERT INTO GPTConversation (uuid_, name_, prompt_) VALUES "
                               "('7E57C0DE-0000-4000-8000-000000000001', 'one', '"
            + QByteArray("a long prompt ").repeated(6 * 1024 * 1024 / 14)
            + "'), ('7E57C0DE-0000-4000-8000-000000000002', 'two', '')";
        ASSERT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // 6 << 20 is 6 MiB. The log has to start above that for the later limit of 4 MiB to show that
    // it was really emptied.
    ASSERT_GT(test::logSize(path), 6 << 20);
    QTemporaryDir folder;
    ASSERT_EQ(test::rowsInFile(test::copyDataFileAlone(path, folder.path()), "GPTConversation"), 1)
        << "the log was folded before the start";

    // This first use opens the store and only reads. It sees "kept", "one" and "two" wherever they
    // are stored, because a reader combines the data file with the log.
    EXPECT_EQ(migrateConversationUUIDs(container()).size(), 3u);
    // The fold runs on a worker, so the data file may be copied only after the workers are done.
    foundation::waitForWorkersForTesting();
    EXPECT_EQ(test::rowsInFile(test::copyDataFileAlone(path, folder.path()), "GPTConversation"), 3)
        << "the data file alone lacks what the log held";
    // A reader of ours as the program starts may keep the fold from emptying the log at once: it is
    // folded again soon, until it is.
    EXPECT_TRUE(QTest::qWaitFor([&path] { return test::logSize(path) <= 4 << 20; }, 30000))
        << "the start's fold left the log at its full size";
}

TEST_F(PersistenceTest, StartingOnAFullDiskSaysTheDiskIsFullNotThatPermissionsAreWrong)
{
    test::SmallFileSystem disk(home.dataHome(), 512 * 1024);
    // Mounting is not possible on every machine; the test is then skipped with the reason.
    if (!disk.isMounted())
        GTEST_SKIP() << disk.skipReason().toStdString();
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ "en" });
    bot();
    ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    // Closes the shared store, so that the connection opened below is the last one to close and
    // can remove the log.
    resetSharedPersistenceForTesting();
    const QString existing = storeFilePath();
    {
        // Another program (the sqlite3 shell) closed the store last: it folded the log and removed it
        // and its index, which the next start must make anew.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(existing.toUtf8().constData(), &db), SQLITE_OK);
        // sqlite3_open does not touch the file until it is needed. Without this query the
        // connection would not join the log, and closing it would leave the log where it is.
        ASSERT_EQ(
            sqlite3_exec(db, "SELECT count(*) FROM GPTConversation", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        ASSERT_FALSE(QFile::exists(existing + QStringLiteral("-wal")));
    }
    // The folder "fresh" does not exist, so opening this path has to create a folder and a data
    // file, whereas the existing store only needs its log and index again.
    const QString fresh = QFileInfo(existing).path() + QStringLiteral("/fresh/dazedoru.sqlite");
    // The disk is filled last, once the store and the paths are prepared; from here on every new
    // file meets a full disk.
    disk.fill();
    for (const QString& path : { existing, fresh }) {
        store::StoreError error;
        const auto container = store::PersistentContainer::open(dazedoruModel(), path, &error);
        ASSERT_FALSE(container) << path.toStdString() << " opened on a full disk";
        const auto failure = StoreOpenFailure::classify(path, error);
        EXPECT_EQ(failure.reason, StoreOpenFailure::Reason::DiskFull)
            << path.toStdString() << ": " << error.description.toStdString();
        EXPECT_TRUE(failure.message().contains(QStringLiteral("disk that holds it is full")))
            << failure.message().toStdString();
        // SQLite can report a file it could not create as one it could not open, which looks like
        // a matter of permissions. The advice to check reading and writing must not appear here.
        EXPECT_FALSE(failure.message().contains(QStringLiteral("read and write")))
            << failure.message().toStdString();
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
    disk.free();
}

// Another program holds the data file as the program starts (the user's sqlite3 with exclusive
// locking, a backup tool): the start says so at once, naming that program rather than the file's
// permissions, and offers to try again. A try while that program still holds the file says so again;
// once it let go, a try opens the store with everything the file held, and the program goes on.
TEST_F(PersistenceTest, AStoreAnotherProgramHoldsAtTheStartIsSaidAndTriedAgain)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ "en" });
    bot(QStringLiteral("kept"));
    ASSERT_TRUE(test::saveAndWait(view()).isWritten());
    // Our own connection must be closed first, or it would keep the other program from getting the
    // whole file.
    resetSharedPersistenceForTesting();
    // Held by pointer so that the handler can end the other program's hold between its two tries.
    auto other = std::make_unique<test::OtherProgram>(storeFilePath(), test::OtherProgram::Holds::Everything);
    ASSERT_TRUE(other->holds()) << other->error().toStdString();

    std::vector<StoreOpenFailure> reported;
    std::vector<std::optional<StoreOpenFailure>> tries;
    // Stands in for the dialog. tryAgain is empty when no further try is offered; otherwise it
    // returns the failure of that try, or nothing once the store is open. dismissed() tells the
    // opening code that the message has been closed.
    setStoreOpenFailureHandler(
        [&](const StoreOpenFailure& failure, const StoreOpenFailure::TryAgain& tryAgain,
            const std::function<void()>& dismissed) {
            reported.push_back(failure);
            if (!tryAgain)
                return;
            // The first try runs while the file is still held and must report InUse again; the
            // second runs after the release and must return no failure.
            tries.push_back(tryAgain());
            other.reset();
            tries.push_back(tryAgain());
            dismissed();
        });
    auto& opened = sharedPersistentContainer();
    // The handler refers to local variables of this test, so it is removed as soon as the opening
    // is over.
    setStoreOpenFailureHandler({});
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});

    // The handler is called once. The failure of a later try is returned to the caller of tryAgain
    // and not reported a second time.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].reason, StoreOpenFailure::Reason::InUse)
        << reported[0].error.description.toStdString();
    EXPECT_TRUE(
        reported[0].message().contains(QStringLiteral("Another program is using Velmora's data file")))
        << reported[0].message().toStdString();
    EXPECT_TRUE(reported[0].message().contains(QStringLiteral("Try Again")));
    EXPECT_FALSE(reported[0].logLine().contains(QStringLiteral("Try Again")))
        << "nobody may be there to choose: " << reported[0].logLine().toStdString();
    ASSERT_EQ(tries.size(), 2u) << "no try again offered";
    ASSERT_TRUE(tries[0]) << "opened while the other program held the file";
    EXPECT_EQ(tries[0]->reason, StoreOpenFailure::Reason::InUse);
    EXPECT_FALSE(tries[1]) << tries[1]->message().toStdString();
    const auto bots = migrateConversationUUIDs(opened);
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0].name(), QStringLiteral("kept"));
}

TEST(StoreOpenFailure, NamesTheFileTheReasonAndWhatToDo)
{
    test::TempHome home;
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ "en" });
    // Only the text of this path is used: the failure is classified from the path and the given
    // error, and no store is opened here.
    const QString path = QStringLiteral("/home/ada/.local/share/velmora/dazedoru.sqlite");
    struct Case {
        const char* name;
        store::StoreError error;
        StoreOpenFailure::Reason reason;
        const char* advice;
    };
    // With a sqliteCode, the code decides the reason. SQLITE_READONLY_DIRECTORY is an extended
    // code, 8 + (6 << 8) = 1544, whose low byte 8 is SQLITE_READONLY, so extended codes must be
    // understood too. A missing table comes without a code and counts as damage, while
    // schemaVersion marks a store from a newer version.
    const Case cases[] = {
        { "not a database", { QStringLiteral("file is not a database"), { { "sqliteCode", SQLITE_NOTADB } } },
            StoreOpenFailure::Reason::Damaged, "to another folder" },
        { "missing table", { QStringLiteral("The store lacks the table GPTAnswer."), {} },
            StoreOpenFailure::Reason::Damaged, "to another folder" },
        { "newer", { QStringLiteral("newer"), { { "schemaVersion", 9 } } },
            StoreOpenFailure::Reason::NewerVersion, "for the newer version" },
        { "cannot open",
            { QStringLiteral("unable to open database file"), { { "sqliteCode", SQLITE_CANTOPEN } } },
            StoreOpenFailure::Reason::NotReadable, "read and write them" },
        { "read-only", { QStringLiteral("readonly"), { { "sqliteCode", SQLITE_READONLY_DIRECTORY } } },
            StoreOpenFailure::Reason::NotReadable, "read and write them" },
        { "full", { QStringLiteral("database or disk is full"), { { "sqliteCode", SQLITE_FULL } } },
            StoreOpenFailure::Reason::DiskFull, "Free some space" },
        { "in use", { QStringLiteral("database is locked"), { { "sqliteCode", SQLITE_BUSY } } },
            StoreOpenFailure::Reason::InUse, "Another program is using Velmora's data file" },
    };
    for (const Case& c : cases) {
        const auto failure = StoreOpenFailure::classify(path, c.error);
        EXPECT_EQ(failure.reason, c.reason) << c.name;
        EXPECT_TRUE(failure.message().contains(path)) << c.name;
        EXPECT_TRUE(failure.message().contains(QString::fromUtf8(c.advice)))
            << c.name << ": " << failure.message().toStdString();
        // The message may span lines, but the log line has to stay on one and still name the file.
        EXPECT_FALSE(failure.logLine().contains(QLatin1Char('\n'))) << c.name;
        EXPECT_TRUE(failure.logLine().contains(path)) << c.name;
        EXPECT_FALSE(failure.title().isEmpty());
    }
    // The language is changed before the texts are requested. The message follows it, while the
    // log line for the same failure stays in English.
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ "zh-CN" });
    const auto chinese = StoreOpenFailure::classify(path, cases[0].error);
    EXPECT_TRUE(chinese.message().contains(QStringLiteral("损坏"))) << chinese.message().toStdString();
    EXPECT_TRUE(chinese.logLine().contains(QStringLiteral("damaged"))) << "the log stays English";
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}

// Where a message asks the user to move the data file away, it names everything that belongs to it: a
// file moved alone lacks what its write-ahead log still held, and a store started afresh beside that log
// deletes it. The log and the index beside the file, or the whole folder, in both languages.
TEST(StoreOpenFailure, AMessageThatSaysToMoveTheFileNamesItsLogAndIndexOrTheFolder)
{
    test::TempHome home;
    const QString path = QStringLiteral("/home/ada/.local/share/velmora/dazedoru.sqlite");
    // A damaged store and one from a newer version are the two reasons here whose advice is to
    // move the data file away.
    const store::StoreError errors[] = {
        { QStringLiteral("file is not a database"), { { "sqliteCode", SQLITE_NOTADB } } },
        { QStringLiteral("newer"), { { "schemaVersion", 9 } } },
    };
    for (const char* language : { "en", "zh-CN" }) {
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(language) });
        for (const auto& error : errors) {
            const auto failure = StoreOpenFailure::classify(path, error);
            // Each text needs the file, its log, its index and the folder. The lookahead in the
            // folder pattern rejects a match followed by a slash: within
            // "/velmora/dazedoru.sqlite" it fails, so only a place that names the folder by itself
            // satisfies it.
            for (const QString& text : { failure.message(), failure.logLine() }) {
                SCOPED_TRACE(text.toStdString());
                EXPECT_TRUE(text.contains(path));
                EXPECT_TRUE(text.contains(QStringLiteral("dazedoru.sqlite-wal")));
                EXPECT_TRUE(text.contains(QStringLiteral("dazedoru.sqlite-shm")));
                // The folder on its own, not only as the start of the file's path.
                EXPECT_TRUE(text.contains(
                    QRegularExpression(QStringLiteral("/home/ada/\\.local/share/velmora(?!/)"))));
            }
        }
    }
    foundation::Localizer::shared().setPreferredLanguagesForTesting({});
}
