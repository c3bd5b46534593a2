#include "Platform/Store/Context.h"
#include "Platform/Store/OnBackgroundContext.h"
#include "Platform/Store/PersistentContainer.h"

#include "Platform/Foundation/Worker.h"
#include "tests/support/AwaitTask.h"
#include "tests/support/DataFileAlone.h"
#include "tests/support/FileLocks.h"
#include "tests/support/OtherProgram.h"
#include "tests/support/StoreSaves.h"
#include "tests/support/StoreSyncWatch.h"
#include "tests/support/TempHome.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
namespace velmora::store {
inline void PrintTo(const ObjectID& id, std::ostream* os)
{
    *os << id.toString().toStdString();
}
inline void PrintTo(const ManagedObject& object, std::ostream* os)
{
    *os << (object.isNull() ? std::string("null") : object.objectID().toString().toStdString());
}
} // namespace velmora::store

using namespace velmora::store;
using velmora::foundation::Outcome;
using velmora::foundation::Worker;
using velmora::test::awaitTask;

namespace {

// A small model of its own: notes in folders, each note optionally tagged. Folder.notes is the
// ordered inverse of Note.folder; deleting a tag clears Note.tag.
namespace F {
enum { name, created, pinned, id };
}
namespace N {
enum { title, at };
enum { folder, tag };
} // namespace N

std::shared_ptr<const Model> testModel(QStringList extraStep = {})
{
    auto model = std::make_shared<Model>();
    model->name = QStringLiteral("notes");
    model->entities = {
        { QStringLiteral("Folder"),
            { { QStringLiteral("name"), AttributeType::Text },
                { QStringLiteral("created"), AttributeType::Date },
                { QStringLiteral("pinned"), AttributeType::Boolean },
                { QStringLiteral("id"), AttributeType::Uuid } },
            {} },
        { QStringLiteral("Note"),
            { { QStringLiteral("title"), AttributeType::Text },
                { QStringLiteral("at"), AttributeType::Date } },
            { { QStringLiteral("folder"), QStringLiteral("Folder"), QStringLiteral("notes") },
                { QStringLiteral("tag"), QStringLiteral("Tag") } } },
        { QStringLiteral("Tag"), { { QStringLiteral("label"), AttributeType::Text } }, {} },
    };
    model->schemaSteps = {
        { QStringLiteral(
              "CREATE TABLE Folder (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, created INTEGER, "
              "pinned INTEGER NOT NULL DEFAULT 0, id TEXT)"),
            QStringLiteral(
                "CREATE TABLE Note (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT, at INTEGER, "
                "folder INTEGER, Z_FOK_folder INTEGER, tag INTEGER)"),
            QStringLiteral("CREATE TABLE Tag (Z_PK INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT)") },
    };
    if (!extraStep.isEmpty())
        model->schemaSteps.push_back(extraStep);
    return model;
}

QString titleOf(const ManagedObject& note)
{
    return note.text(N::title).value_or(QStringLiteral("<none>"));
}

QStringList titles(const std::vector<ManagedObject>& notes)
{
    QStringList result;
    for (const auto& note : notes)
        result << titleOf(note);
    return result;
}

// Runs the event loop until `done`, with a limit for a loaded machine.
bool runUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

using velmora::test::saveAndWait;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open()
    {
        container.reset();
        StoreError error;
        container = PersistentContainer::open(testModel(), path(), &error);
        ASSERT_TRUE(container) << error.description.toStdString();
    }
    // A new store in place of this one, once nothing of this process has it open any more.
    void openAnew()
    {
        container.reset();
        for (const char* suffix : { "", "-wal", "-shm" })
            QFile::remove(path() + QLatin1String(suffix));
        open();
    }
    QString path() const { return home.dataHome() + QStringLiteral("/notes.sqlite"); }
    Context& view() { return container->viewContext(); }

    ManagedObject note(Context& context, const QString& title, std::optional<qint64> at = {},
        const ManagedObject& folder = {})
    {
        auto object = context.insertNewObject(QStringLiteral("Note"));
        object.setText(N::title, title);
        if (at)
            object.setDate(N::at, Timestamp(*at));
        if (folder)
            object.setToOne(N::folder, folder);
        return object;
    }

    std::vector<ManagedObject> notes(
        Context& context, std::vector<SortDescriptor> sort = {}, int limit = 0, Predicate predicate = {})
    {
        return context.fetch({ QStringLiteral("Note"), predicate, sort, limit });
    }

    velmora::test::TempHome home;
    std::unique_ptr<PersistentContainer> container;
};

TEST_F(StoreTest, EveryAttributeKindSurvivesAReopen)
{
    const QUuid id = QUuid::createUuid();
    const qint64 usec = 1'700'000'000'123'456;
    {
        auto folder = view().insertNewObject(QStringLiteral("Folder"));
        folder.setText(F::name, QStringLiteral("Grüße 📁 \"quoted\""));
        folder.setDate(F::created, Timestamp(usec));
        folder.setFlag(F::pinned, true);
        folder.setUuid(F::id, id);
        auto empty = view().insertNewObject(QStringLiteral("Folder"));
        empty.setText(F::name, QString());
        ASSERT_TRUE(saveAndWait(view()).isWritten());
    }
    open();
    auto folders = view().fetch({ QStringLiteral("Folder") });
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].text(F::name), QStringLiteral("Grüße 📁 \"quoted\""));
    EXPECT_EQ(folders[0].date(F::created), Timestamp(usec));
    EXPECT_TRUE(folders[0].flag(F::pinned));
    EXPECT_EQ(folders[0].uuid(F::id), id);
    // Empty and absent stay apart; flags default to false, the rest to absent.
    EXPECT_EQ(folders[1].text(F::name), QString());
    EXPECT_FALSE(folders[1].flag(F::pinned));
    EXPECT_EQ(folders[1].date(F::created), std::nullopt);
    EXPECT_EQ(folders[1].uuid(F::id), std::nullopt);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, created, typeof(created) FROM Folder WHERE pinned = 1", -1,
                  &statement, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const QString stored
        = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    EXPECT_EQ(stored, id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(stored.size(), 36);
    EXPECT_EQ(sqlite3_column_int64(statement, 1), usec);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)), "integer");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(StoreTest, OneObjectPerRowAndIdentifiersResolveInOtherContexts)
{
    auto created = note(view(), QStringLiteral("a"));
    const ObjectID temporary = created.objectID();
    EXPECT_TRUE(temporary.isTemporary());
    EXPECT_EQ(view().existingObject(temporary), created);
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    const ObjectID permanent = created.objectID();
    EXPECT_FALSE(permanent.isTemporary());
    EXPECT_EQ(ObjectID::fromString(permanent.toString()), permanent);
    EXPECT_EQ(ObjectID::fromString(temporary.toString()), temporary);
    EXPECT_TRUE(ObjectID::fromString(QStringLiteral("velmora-store://Note/p1; DROP TABLE Note")).isNull());

    auto first = notes(view());
    auto second = notes(view());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], created);
    EXPECT_EQ(second[0], created);

    auto background = container->newBackgroundContext();
    background->performAndWait([&] {
        const auto there = background->existingObject(ObjectID::fromString(permanent.toString()));
        ASSERT_FALSE(there.isNull());
        EXPECT_NE(there, created);
        EXPECT_EQ(titleOf(there), QStringLiteral("a"));
        EXPECT_TRUE(background->existingObject(temporary).isNull());
    });

    view().deleteObject(created);
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    EXPECT_TRUE(view().existingObject(permanent).isNull());
}

TEST_F(StoreTest, FetchesSeePendingInsertsAndChangesButNotPendingDeletes)
{
    auto folder = view().insertNewObject(QStringLiteral("Folder"));
    auto a = note(view(), QStringLiteral("a"), 10, folder);
    auto b = note(view(), QStringLiteral("b"), 20, folder);
    auto c = note(view(), QStringLiteral("c"), 30, folder);
    ASSERT_TRUE(saveAndWait(view()).isWritten());

    note(view(), QStringLiteral("new"), 25, folder);
    a.setDate(N::at, Timestamp(40)); // moves to the end
    view().deleteObject(c);
    const std::vector<SortDescriptor> byTime { { QStringLiteral("at"), true } };
    EXPECT_EQ(titles(notes(view(), byTime)), (QStringList { "b", "new", "a" }));
    EXPECT_EQ(titles(notes(view(), byTime, 2)), (QStringList { "b", "new" }));
    EXPECT_EQ(titles(notes(view(), { { QStringLiteral("at"), false } }, 1)), (QStringList { "a" }));

    // A second connection sees only what was saved.
    auto background = container->newBackgroundContext();
    background->performAndWait([&] {
        EXPECT_EQ(titles(notes(*background, byTime)), (QStringList { "a", "b", "c" }));
    });

    b.setToOne(N::folder, {});
    EXPECT_EQ(titles(notes(view(), byTime, 0, Predicate::equals(QStringLiteral("folder"), folder))),
        (QStringList { "new", "a" }));
    EXPECT_EQ(
        titles(notes(view(), byTime, 0, Predicate::isNil(QStringLiteral("folder")))), (QStringList { "b" }));

    StoreError error;
    EXPECT_TRUE(view().fetch({ QStringLiteral("Nope") }, &error).empty());
    EXPECT_FALSE(error.isNull());
    error = {};
    EXPECT_TRUE(
        view().fetch({ QStringLiteral("Note"), {}, { { QStringLiteral("bogus"), true } } }, &error).empty());
    EXPECT_FALSE(error.isNull());
}

// The statements a context runs on the store, as it runs them.
struct StatementLog {
    explicit StatementLog(Context& context)
        : context(context)
    {
        context.traceStatementsForTesting([this](const QString& sql) { statements << sql; });
    }
    ~StatementLog() { context.traceStatementsForTesting({}); }
    // The reads of the table that name `column`.
    QStringList readsOf(const QString& column) const
    {
        QStringList reads;
        for (const auto& sql : statements) {
            if (sql.startsWith(QLatin1String("SELECT"))
                && sql.contains(QLatin1Char('"') + column + QLatin1Char('"')))
                reads << sql;
        }
        return reads;
    }
    Context& context;
    QStringList statements;
};

TEST_F(StoreTest, AFetchThatNamesItsAttributesReadsTheOthersOnlyWhenAskedFor)
{
    const QString longTitle(4 * 1024 * 1024, QLatin1Char('t'));
    {
        note(view(), longTitle, 10);
        note(view(), QStringLiteral("short"), 20);
        ASSERT_TRUE(saveAndWait(view()).isWritten());
    }
    open();
    StatementLog log(view());
    FetchRequest request { QStringLiteral("Note"), {}, { { QStringLiteral("at"), true } } };
    request.propertiesToFetch = { QStringLiteral("at"), QStringLiteral("folder") };
    const auto fetched = view().fetch(request);
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[0].date(N::at), Timestamp(10));
    EXPECT_EQ(log.readsOf(QStringLiteral("title")), QStringList());

    // Asked for, the title alone is read, once.
    EXPECT_TRUE(fetched[0].text(N::title) == longTitle);
    EXPECT_TRUE(fetched[0].text(N::title) == longTitle);
    EXPECT_EQ(log.readsOf(QStringLiteral("title")),
        QStringList { QStringLiteral("SELECT \"title\" FROM \"Note\" WHERE Z_PK = ?") });

    // An object the context holds keeps what it read: a fetch for another attribute neither reads the
    // title again nor forgets it.
    log.statements.clear();
    request.fetchLimit = 1;
    ASSERT_EQ(view().fetch(request), (std::vector<ManagedObject> { fetched[0] }));
    EXPECT_TRUE(fetched[0].text(N::title) == longTitle);
    EXPECT_EQ(log.readsOf(QStringLiteral("title")), QStringList());

    StoreError error;
    request.propertiesToFetch = { QStringLiteral("bogus") };
    EXPECT_TRUE(view().fetch(request, &error).empty());
    EXPECT_FALSE(error.isNull());
}

TEST_F(StoreTest, AStoredTextIsReadInPiecesWithoutTheWholeInMemory)
{
    // Characters of one, two and three bytes: a piece may end inside one.
    const QString longTitle = QStringLiteral("ab\u00e9\u20ac\n").repeated(300 * 1024);
    const QByteArray utf8 = longTitle.toUtf8();
    ObjectID longID, absentID, emptyID, goneID;
    {
        const auto notes = { note(view(), longTitle, 1), note(view(), QString(), 2),
            note(view(), QString(), 3), note(view(), QStringLiteral("gone"), 4) };
        std::vector<ManagedObject> made(notes);
        made[1].setText(N::title, std::nullopt);
        ASSERT_TRUE(view().save());
        longID = made[0].objectID();
        absentID = made[1].objectID();
        emptyID = made[2].objectID();
        goneID = made[3].objectID();
        view().deleteObject(made[3]);
        ASSERT_TRUE(view().save());
    }
    open();
    StatementLog log(view());
    FetchRequest request { QStringLiteral("Note"), {}, { { QStringLiteral("at"), true } } };
    request.propertiesToFetch = { QStringLiteral("at") };
    const auto fetched = view().fetch(request);
    ASSERT_EQ(fetched.size(), 3u);
    EXPECT_FALSE(fetched[0].holds(N::title));
    EXPECT_TRUE(fetched[0].holds(N::at));
    EXPECT_TRUE(view().insertNewObject(QStringLiteral("Note")).holds(N::title));

    // Its size alone, then pieces in order; the caller stops when it has what it needs.
    EXPECT_EQ(view().readStoredText(longID, QStringLiteral("title")), qint64(utf8.size()));
    QByteArray read;
    int pieces = 0;
    const auto size
        = view().readStoredText(longID, QStringLiteral("title"), 64 * 1024, [&](QByteArrayView piece) {
              EXPECT_LE(piece.size(), 64 * 1024);
              read += piece;
              ++pieces;
              return true;
          });
    EXPECT_EQ(size, qint64(utf8.size()));
    EXPECT_TRUE(read == utf8);
    EXPECT_EQ(pieces, (utf8.size() + 64 * 1024 - 1) / (64 * 1024));
    read.clear();
    view().readStoredText(longID, QStringLiteral("title"), 1000, [&](QByteArrayView piece) {
        read += piece;
        return false;
    });
    EXPECT_TRUE(read == utf8.left(1000));
    // Nothing read the whole column, and the object still does not hold it.
    QStringList reads = log.readsOf(QStringLiteral("title"));
    reads.removeDuplicates();
    EXPECT_EQ(reads,
        QStringList { QStringLiteral("SELECT typeof(\"title\") FROM \"Note\" WHERE Z_PK = ?") });
    EXPECT_FALSE(fetched[0].holds(N::title));

    // What is stored, whatever the context holds.
    fetched[2].setText(N::title, QStringLiteral("unsaved"));
    EXPECT_EQ(view().readStoredText(emptyID, QStringLiteral("title")), qint64(0));
    EXPECT_EQ(view().readStoredText(absentID, QStringLiteral("title")), qint64(0));

    struct Refused {
        const char* what;
        ObjectID id;
        QString attribute;
    };
    const Refused refused[] = {
        { "a deleted object", goneID, QStringLiteral("title") },
        { "an unsaved object", view().insertNewObject(QStringLiteral("Note")).objectID(),
            QStringLiteral("title") },
        { "an attribute that is no text", longID, QStringLiteral("at") },
        { "an unknown attribute", longID, QStringLiteral("bogus") },
    };
    for (const Refused& each : refused) {
        SCOPED_TRACE(each.what);
        StoreError error;
        EXPECT_EQ(view().readStoredText(each.id, each.attribute, 0, {}, &error), std::nullopt);
        EXPECT_FALSE(error.isNull());
    }
}

TEST_F(StoreTest, AnObjectFetchedInPartSavesOnlyWhatChanged)
{
    const QString longTitle(2 * 1024 * 1024, QLatin1Char('t'));
    {
        auto folder = view().insertNewObject(QStringLiteral("Folder"));
        folder.setText(F::name, QStringLiteral("inbox"));
        note(view(), longTitle, 10, folder);
        note(view(), QStringLiteral("renamed later"), 20, folder);
        note(view(), QStringLiteral("changed elsewhere"), 30, folder);
        ASSERT_TRUE(saveAndWait(view()).isWritten());
    }
    open();
    // No attribute at all: the notes in the order they were made, with their folder.
    FetchRequest request { QStringLiteral("Note") };
    request.propertiesToFetch = { QStringLiteral("folder") };
    auto fetched = view().fetch(request);
    ASSERT_EQ(fetched.size(), 3u);
    // New values for attributes that were never read.
    fetched[0].setDate(N::at, Timestamp(15));
    fetched[1].setText(N::title, QStringLiteral("new title"));
    // A save of another context reaches the one that left the title out.
    auto background = container->newBackgroundContext();
    background->performAndWait([&] {
        auto there = background->existingObject(fetched[2].objectID());
        there.setText(N::title, QStringLiteral("from the worker"));
        ASSERT_TRUE(background->save());
    });
    EXPECT_EQ(fetched[2].text(N::title), QStringLiteral("from the worker"));
    // Changed in memory, sorted by a time its own fetch left out, among those fetched in part.
    fetched[2].setText(N::title, QStringLiteral("changed here"));
    FetchRequest byTitleOnly { QStringLiteral("Note") };
    byTitleOnly.propertiesToFetch = { QStringLiteral("title") };
    byTitleOnly.sortDescriptors = { { QStringLiteral("at"), false } };
    QStringList sorted = titles(view().fetch(byTitleOnly));
    sorted.replaceInStrings(longTitle, QStringLiteral("<long>"));
    EXPECT_EQ(sorted, (QStringList { "changed here", "new title", "<long>" }));
    ASSERT_TRUE(saveAndWait(view()).isWritten());

    open();
    const auto stored = notes(view(), { { QStringLiteral("at"), true } });
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(stored[0].text(N::title) == longTitle);
    EXPECT_EQ(stored[0].date(N::at), Timestamp(15));
    EXPECT_EQ(stored[1].text(N::title), QStringLiteral("new title"));
    EXPECT_EQ(stored[1].date(N::at), Timestamp(20));
    EXPECT_EQ(stored[2].text(N::title), QStringLiteral("changed here"));
    for (const auto& each : stored)
        EXPECT_EQ(each.toOne(N::folder).text(F::name), QStringLiteral("inbox"));
}

TEST_F(StoreTest, AbsentSortsSmallestAndInsertionOrderBreaksTies)
{
    // Saved and unsaved rows must order alike, so run every case on both.
    for (bool saved : { true, false }) {
        open();
        for (const auto& stale : notes(view()))
            view().deleteObject(stale);
        ASSERT_TRUE(saveAndWait(view()).isWritten());
        note(view(), QStringLiteral("first"), 5);
        note(view(), QStringLiteral("none"));
        note(view(), QStringLiteral("second"), 5);
        note(view(), QStringLiteral("early"), 1);
        if (saved)
            ASSERT_TRUE(saveAndWait(view()).isWritten());
        struct Case {
            bool ascending;
            QStringList expected;
        };
        const Case cases[] = {
            { true, { "none", "early", "first", "second" } },
            { false, { "second", "first", "early", "none" } },
        };
        for (const auto& c : cases) {
            EXPECT_EQ(titles(notes(view(), { { QStringLiteral("at"), c.ascending } })), c.expected)
                << "ascending=" << c.ascending << " saved=" << saved;
        }
    }
}

TEST_F(StoreTest, SortingByAToOneWithAnOrderedInverseFollowsTheListNotTheTimes)
{
    // "The newest of a folder's notes" is the last one added, whatever its time says.
    for (bool saved : { true, false }) {
        open();
        for (const auto& stale : notes(view()))
            view().deleteObject(stale);
        ASSERT_TRUE(saveAndWait(view()).isWritten());
        auto folder = view().insertNewObject(QStringLiteral("Folder"));
        auto other = view().insertNewObject(QStringLiteral("Folder"));
        ASSERT_TRUE(saveAndWait(view()).isWritten());
        note(view(), QStringLiteral("first"), 30, folder);
        note(view(), QStringLiteral("elsewhere"), 99, other);
        note(view(), QStringLiteral("second"), 10, folder);
        note(view(), QStringLiteral("third"), 20, folder);
        if (saved)
            ASSERT_TRUE(saveAndWait(view()).isWritten());
        const auto inFolder = Predicate::equals(QStringLiteral("folder"), folder);
        struct Case {
            bool ascending;
            int limit;
            QStringList expected;
        };
        const Case cases[] = {
            { true, 0, { "first", "second", "third" } },
            { false, 0, { "third", "second", "first" } },
            { false, 1, { "third" } },
        };
        for (const auto& c : cases) {
            EXPECT_EQ(titles(notes(view(), { { QStringLiteral("folder"), c.ascending } }, c.limit, inFolder)),
                c.expected)
                << "ascending=" << c.ascending << " limit=" << c.limit << " saved=" << saved;
        }
    }
    // A to-one without an ordered inverse is no sort key.
    StoreError error;
    EXPECT_TRUE(
        view().fetch({ QStringLiteral("Note"), {}, { { QStringLiteral("tag"), true } } }, &error).empty());
    EXPECT_FALSE(error.isNull());
}

TEST_F(StoreTest, FailedSaveKeepsChangesForTheNextSave)
{
    auto kept = note(view(), QStringLiteral("kept"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    kept.setText(N::title, QStringLiteral("renamed"));
    auto added = note(view(), QStringLiteral("added"));
    QSignalSpy saved(&view(), &Context::didSave);

    view().failNextCommitForTesting(QStringLiteral("disk full"));
    const SaveResult failed = saveAndWait(view());
    EXPECT_TRUE(failed.isFailed());
    EXPECT_EQ(failed.error().description, QStringLiteral("disk full"));
    EXPECT_TRUE(view().hasChanges());
    // Its lasting id was given as it was saved, and stays its own.
    const ObjectID addedID = added.objectID();
    EXPECT_FALSE(addedID.isTemporary());
    EXPECT_EQ(saved.count(), 0);
    auto background = container->newBackgroundContext();
    background->performAndWait([&] { EXPECT_EQ(titles(notes(*background)), (QStringList { "kept" })); });

    ASSERT_TRUE(saveAndWait(view()).isWritten());
    EXPECT_EQ(saved.count(), 1);
    EXPECT_FALSE(view().hasChanges());
    EXPECT_EQ(added.objectID(), addedID);
    open();
    EXPECT_EQ(titles(notes(view())), (QStringList { "renamed", "added" }));
    EXPECT_EQ(titleOf(view().existingObject(addedID)), QStringLiteral("added"));
    // Nothing to save is a success, and says nothing.
    QSignalSpy quiet(&view(), &Context::didSave);
    EXPECT_TRUE(view().save().isWritten());
    EXPECT_EQ(quiet.count(), 0);
}

// Holds every write of the container's background contexts inside its transaction, holding SQLite's
// write lock, until released.
class HeldWrites {
public:
    explicit HeldWrites(PersistentContainer& container)
        : m_container(container)
    {
        container.setWriteHookForTesting([state = m_state](Context&) {
            ++state->held;
            while (!state->released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ~HeldWrites()
    {
        release();
        m_container.setWriteHookForTesting({});
    }
    // Without the event loop: the main thread stands for one that does something else meanwhile.
    bool waitUntilHeld() const
    {
        QElapsedTimer timer;
        timer.start();
        while (m_state->held == 0 && timer.elapsed() < 30000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_state->held > 0;
    }
    void release() { m_state->released = true; }

private:
    struct State {
        std::atomic<int> held { 0 };
        std::atomic<bool> released { false };
    };
    PersistentContainer& m_container;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A worker's write of a note, held inside its transaction (SQLite's write lock taken, the store writer
// busy) until the returned holder goes: what is queued on the store writer meanwhile waits behind it.
std::unique_ptr<HeldWrites> holdAWorkersWrite(PersistentContainer& container, const QString& title, qint64 at)
{
    auto writes = std::make_unique<HeldWrites>(container);
    auto background = container.newBackgroundContext();
    background->perform([raw = background.get(), title, at] {
        auto written = raw->insertNewObject(QStringLiteral("Note"));
        written.setText(N::title, title);
        written.setDate(N::at, Timestamp(at));
        raw->save();
    });
    if (!writes->waitUntilHeld())
        return nullptr;
    return writes;
}

// A worker writes a long text (SQLite's write lock held for a second and more): the main thread's save
// meanwhile never waits for it, nor fails with "database is locked". It follows that write: its
// objects have their lasting ids at once, and it is written and announced as soon as the write ends,
// or, when that fails, its changes stay pending; either way the saver hears what became of it.
TEST_F(StoreTest, TheViewContextsSaveFollowsABackgroundWriteInsteadOfWaitingForIt)
{
    for (const bool followingSaveFails : { false, true }) {
        SCOPED_TRACE(followingSaveFails ? "the save that follows fails" : "the save that follows works");
        open();
        for (const auto& old : notes(view()))
            view().deleteObject(old);
        auto kept = note(view(), QStringLiteral("kept"), 1);
        EXPECT_TRUE(saveAndWait(view()).isWritten()) << "nothing runs before it";

        auto writes = std::make_unique<HeldWrites>(*container);
        auto background = container->newBackgroundContext();
        background->perform([this, raw = background.get()] {
            note(*raw, QString(1 << 20, QLatin1Char('w')), 2);
            raw->save();
        });
        ASSERT_TRUE(writes->waitUntilHeld());

        kept.setText(N::title, QStringLiteral("renamed"));
        auto added = note(view(), QStringLiteral("added"), 3);
        const ObjectID addedBefore = added.objectID();
        if (followingSaveFails)
            view().failNextCommitForTesting(QStringLiteral("disk full"));
        QSignalSpy saved(&view(), &Context::didSave);
        std::vector<SaveResult> heard;
        const SaveResult first = view().save([&](const SaveResult& later) { heard.push_back(later); });
        EXPECT_TRUE(first.isFollowing()) << first.error().description.toStdString();
        EXPECT_FALSE(added.objectID().isTemporary());
        EXPECT_EQ(view().existingObject(added.objectID()), added);
        EXPECT_TRUE(view().hasChanges()) << "written once the worker's write has ended";
        EXPECT_EQ(saved.count(), 0);
        EXPECT_TRUE(heard.empty());

        writes.reset();
        ASSERT_TRUE(runUntil([&] { return !heard.empty(); }));
        ASSERT_EQ(heard.size(), 1u);
        if (followingSaveFails) {
            EXPECT_TRUE(heard[0].isFailed());
            EXPECT_EQ(heard[0].error().description, QStringLiteral("disk full"));
            EXPECT_TRUE(view().hasChanges()) << "kept for the next save";
            EXPECT_EQ(saved.count(), 0);
            const SaveResult again = saveAndWait(view());
            ASSERT_TRUE(again.isWritten()) << again.error().description.toStdString();
        } else {
            EXPECT_TRUE(heard[0].isWritten());
            ASSERT_EQ(saved.count(), 1);
            EXPECT_FALSE(view().hasChanges());
            const auto changes = saved.at(0).at(0).value<ChangeSet>();
            EXPECT_EQ(changes.inserted, std::vector<ObjectID> { added.objectID() });
            EXPECT_EQ(changes.insertedBefore, std::vector<ObjectID> { addedBefore })
                << "the temporary id it had before it took its key";
        }
        const ObjectID addedID = added.objectID();
        open();
        EXPECT_EQ(titles(notes(view(), { { QStringLiteral("at"), true } })),
            (QStringList { "renamed", QString(1 << 20, QLatin1Char('w')), "added" }));
        EXPECT_EQ(titleOf(view().existingObject(addedID)), QStringLiteral("added"));
    }
}

// Another writer of the file (a second instance, the user's own sqlite3) adds rows between a worker's
// write and the save that follows it, taking the keys that save gave its objects at once. The save takes
// new keys and says so, and the context goes on saving; nobody's row is lost or written over. The keys
// it was given name the other writer's rows from then on, in every context: what is done by them is
// done to those rows.
TEST_F(StoreTest, AKeyAnotherWriterTookBeforeAFollowingSaveRanIsTakenAnew)
{
    for (const bool followingSaveFails : { false, true }) {
        SCOPED_TRACE(followingSaveFails ? "and that save fails" : "and that save runs");
        open();
        auto folder = view().insertNewObject(QStringLiteral("Folder"));
        folder.setText(F::name, QStringLiteral("mine"));
        ASSERT_TRUE(saveAndWait(view()).isWritten());

        auto writes = std::make_unique<HeldWrites>(*container);
        auto background = container->newBackgroundContext();
        background->perform([this, raw = background.get()] {
            note(*raw, QStringLiteral("worker"), 1);
            raw->save();
        });
        ASSERT_TRUE(writes->waitUntilHeld());
        // The other writer adds its rows after the worker's write, and before the save asked for next
        // is written behind it.
        struct Other {
            std::atomic<int> rc { -1 };
            QString message;
            QStringList taken;
        };
        const auto other = std::make_shared<Other>();
        const auto given = std::make_shared<std::vector<qint64>>();
        auto otherWriter = container->newBackgroundContext();
        const QString file = path();
        otherWriter->perform([other, given, file] {
            sqlite3* db = nullptr;
            sqlite3_open(file.toUtf8().constData(), &db);
            sqlite3_busy_timeout(db, 30000);
            char* message = nullptr;
            other->rc = sqlite3_exec(db,
                "INSERT INTO Note (title) VALUES ('theirs 1'); INSERT INTO Note (title) VALUES ('theirs 2');",
                nullptr, nullptr, &message);
            other->message = QString::fromUtf8(message ? message : "");
            sqlite3_free(message);
            for (const qint64 key : *given) {
                sqlite3_stmt* statement = nullptr;
                sqlite3_prepare_v2(db, "SELECT title FROM Note WHERE Z_PK = ?", -1, &statement, nullptr);
                sqlite3_bind_int64(statement, 1, key);
                if (sqlite3_step(statement) == SQLITE_ROW)
                    other->taken << QString::fromUtf8(
                        reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
                sqlite3_finalize(statement);
            }
            sqlite3_close(db);
        });
        auto first = note(view(), QStringLiteral("first"), 2, folder);
        auto second = note(view(), QStringLiteral("second"), 3, folder);
        if (followingSaveFails)
            view().failNextCommitForTesting(QStringLiteral("disk full"));
        QSignalSpy saved(&view(), &Context::didSave);
        const auto heardLater = std::make_shared<std::vector<SaveResult>>();
        ASSERT_TRUE(view()
                        .save([heardLater](const SaveResult& later) { heardLater->push_back(later); })
                        .isFollowing());
        const std::vector<SaveResult>& heard = *heardLater;
        const ObjectID firstGiven = first.objectID();
        const ObjectID secondGiven = second.objectID();
        ASSERT_FALSE(firstGiven.isTemporary());
        // Read by the other writer's block once it runs, after the worker's write.
        *given = { firstGiven.primaryKey(), secondGiven.primaryKey() };
        writes.reset();
        ASSERT_TRUE(runUntil([&] { return other->rc.load() >= 0 && !heard.empty(); }));
        ASSERT_EQ(other->rc.load(), SQLITE_OK) << other->message.toStdString();
        ASSERT_EQ(other->taken, (QStringList { "theirs 1", "theirs 2" }))
            << "the other writer took the keys given";

        if (followingSaveFails) {
            ASSERT_TRUE(heard[0].isFailed());
            EXPECT_EQ(first.objectID(), firstGiven) << "a failed save leaves the objects as they were";
            EXPECT_TRUE(view().hasChanges());
            ASSERT_TRUE(saveAndWait(view()).isWritten()) << "the next save takes new keys";
        } else {
            EXPECT_TRUE(heard[0].isWritten()) << heard[0].error().description.toStdString();
        }
        ASSERT_EQ(saved.count(), 1);
        EXPECT_FALSE(view().hasChanges());
        EXPECT_NE(first.objectID(), firstGiven);
        EXPECT_NE(second.objectID(), secondGiven);
        const auto changes = saved.at(0).at(0).value<ChangeSet>();
        const std::vector<std::pair<ObjectID, ObjectID>> renamed { { firstGiven, first.objectID() },
            { secondGiven, second.objectID() } };
        EXPECT_EQ(changes.renamed, renamed);
        EXPECT_EQ(changes.inserted, (std::vector<ObjectID> { first.objectID(), second.objectID() }));
        EXPECT_EQ(view().existingObject(first.objectID()), first);

        const ManagedObject theirs = view().existingObject(firstGiven);
        EXPECT_NE(theirs, first);
        EXPECT_EQ(titleOf(theirs), QStringLiteral("theirs 1"));
        EXPECT_EQ(titleOf(view().existingObject(secondGiven)), QStringLiteral("theirs 2"));
        QStringList fetchedUnderGiven;
        for (const auto& fetched : notes(view())) {
            if (fetched.objectID() == firstGiven || fetched.objectID() == secondGiven)
                fetchedUnderGiven << titleOf(fetched);
        }
        EXPECT_EQ(fetchedUnderGiven, (QStringList { "theirs 1", "theirs 2" }));
        auto reader = container->newBackgroundContext(BackgroundUse::Reading);
        reader->performAndWait(
            [&] { EXPECT_EQ(titleOf(reader->existingObject(secondGiven)), QStringLiteral("theirs 2")); });
        // A worker deletes the row a fetch handed out by its id: that row goes, and this save's object
        // stays.
        auto writer = container->newBackgroundContext();
        writer->performAndWait([&] {
            const ManagedObject doomed = writer->existingObject(firstGiven);
            ASSERT_EQ(titleOf(doomed), QStringLiteral("theirs 1"));
            writer->deleteObject(doomed);
            ASSERT_TRUE(writer->save().isWritten());
        });
        EXPECT_FALSE(first.isDeleted());
        EXPECT_TRUE(theirs.isDeleted());

        // Saves go on as ever.
        first.setText(N::title, QStringLiteral("first, edited"));
        ASSERT_TRUE(saveAndWait(view()).isWritten());
        open();
        EXPECT_EQ(titles(notes(view(), { { QStringLiteral("title"), true } })),
            (QStringList { "first, edited", "second", "theirs 2", "worker" }));
        const auto mine = view().fetch({ QStringLiteral("Folder") });
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(titles(mine.front().orderedToMany(QStringLiteral("notes"))),
            (QStringList { "first, edited", "second" }));
        for (const auto& old : notes(view()))
            view().deleteObject(old);
        view().deleteObject(mine.front());
        ASSERT_TRUE(saveAndWait(view()).isWritten());
    }
}

// A worker links a new row to an object that the main thread deletes while the worker writes (the
// deletion's save follows that write): the row goes where the deleted object's heir is, as the rows
// the main thread moved did, or without an heir loses its link; what the view context holds and what
// it announces follow. When the same save deletes the heir too (sessions deleted newest first, each
// handing its exchanges to the next), the row goes on to the heir that stays.
TEST_F(StoreTest, RowsLinkedToADeletedObjectMeanwhileGoToItsHeir)
{
    const int kLabel = 0; // Tag's one attribute
    enum class Heir { Stored, MadeWithTheDeletion, DeletedToo, MadeAndDeletedToo, None };
    struct Case {
        Heir kind;
        const char* name;
    };
    const Case cases[] = {
        { Heir::Stored, "with a stored heir" },
        { Heir::MadeWithTheDeletion, "with an heir the deleting save makes" },
        { Heir::DeletedToo, "with a stored heir the same save deletes, which names its own" },
        { Heir::MadeAndDeletedToo, "with an heir the save makes and drops again, which names its own" },
        { Heir::None, "without one" },
    };
    for (const auto& [kind, name] : cases) {
        const bool withHeir = kind != Heir::None;
        SCOPED_TRACE(name);
        open();
        auto doomed = view().insertNewObject(QStringLiteral("Tag"));
        doomed.setText(kLabel, QStringLiteral("doomed"));
        ManagedObject heir;
        ManagedObject passing; // the heir named first, deleted before the save
        if (kind == Heir::Stored || kind == Heir::DeletedToo || kind == Heir::MadeAndDeletedToo) {
            heir = view().insertNewObject(QStringLiteral("Tag"));
            heir.setText(kLabel, QStringLiteral("heir"));
        }
        if (kind == Heir::DeletedToo) {
            passing = view().insertNewObject(QStringLiteral("Tag"));
            passing.setText(kLabel, QStringLiteral("passing"));
        }
        auto moved = note(view(), QStringLiteral("moved"), 1);
        moved.setToOne(N::tag, doomed);
        ASSERT_TRUE(saveAndWait(view()).isWritten());
        const ObjectID doomedID = doomed.objectID();

        auto writes = std::make_unique<HeldWrites>(*container);
        auto background = container->newBackgroundContext();
        background->perform([this, raw = background.get(), doomedID] {
            auto late = note(*raw, QStringLiteral("late"), 2);
            late.setToOne(N::tag, raw->existingObject(doomedID));
            raw->save();
        });
        ASSERT_TRUE(writes->waitUntilHeld());
        if (kind == Heir::MadeWithTheDeletion) {
            heir = view().insertNewObject(QStringLiteral("Tag"));
            heir.setText(kLabel, QStringLiteral("heir"));
        }
        if (kind == Heir::MadeAndDeletedToo) {
            passing = view().insertNewObject(QStringLiteral("Tag"));
            passing.setText(kLabel, QStringLiteral("passing"));
        }
        if (passing) {
            moved.setToOne(N::tag, passing);
            view().deleteObject(doomed, passing);
            moved.setToOne(N::tag, heir);
            view().deleteObject(passing, heir);
        } else {
            if (withHeir)
                moved.setToOne(N::tag, heir);
            view().deleteObject(doomed, heir);
        }
        std::vector<SaveResult> heard;
        ASSERT_TRUE(view().save([&](const SaveResult& later) { heard.push_back(later); }).isFollowing());

        QSignalSpy merged(&view(), &Context::didMergeChanges);
        QSignalSpy saved(&view(), &Context::didSave);
        ManagedObject late; // as the view context holds it once the worker's row is merged
        QObject::connect(&view(), &Context::didMergeChanges, &view(),
            [&](const ChangeSet& changes) { late = view().existingObject(changes.inserted.at(0)); });
        writes.reset();
        ASSERT_TRUE(runUntil([&] { return !heard.empty(); }));
        ASSERT_TRUE(heard[0].isWritten()) << heard[0].error().description.toStdString();
        ASSERT_EQ(merged.count(), 1);
        ASSERT_EQ(saved.count(), 1);
        const auto changes = saved.at(0).at(0).value<ChangeSet>();
        ASSERT_FALSE(late.isNull());
        if (withHeir) {
            EXPECT_EQ(late.toOne(N::tag), heir) << "the view context's object follows the row";
            // The row's id as the merge gave it: the worker's own job may not have gone on past its
            // save yet when the following save is heard of.
            EXPECT_NE(std::find(changes.updated.begin(), changes.updated.end(), late.objectID()),
                changes.updated.end())
                << "the save names the row it moved";
        } else {
            EXPECT_TRUE(late.toOne(N::tag).isNull() || late.toOne(N::tag).isDeleted());
        }
        open();
        const QString expected = withHeir ? QStringLiteral("heir") : QStringLiteral("<none>");
        for (const auto& stored : notes(view())) {
            const ManagedObject tag = stored.toOne(N::tag);
            EXPECT_EQ(
                tag.isNull() ? QStringLiteral("<none>") : tag.text(kLabel).value_or(QString()), expected)
                << titleOf(stored).toStdString();
        }
        EXPECT_EQ(notes(view()).size(), 2u);
        for (const auto& old : notes(view()))
            view().deleteObject(old);
        for (const auto& tag : view().fetch({ QStringLiteral("Tag") }))
            view().deleteObject(tag);
        ASSERT_TRUE(saveAndWait(view()).isWritten());
    }
}

TEST_F(StoreTest, ScratchObjectsAreNeverSavedNorSeenByTheStore)
{
    auto scratch = Context::createScratch(testModel());
    auto draft = note(*scratch, QStringLiteral("draft"));
    EXPECT_EQ(titles(notes(*scratch)), (QStringList { "draft" }));
    EXPECT_TRUE(scratch->save());
    EXPECT_TRUE(draft.objectID().isTemporary());
    EXPECT_TRUE(notes(view()).empty());
    // Objects of two contexts are not linked.
    auto folder = view().insertNewObject(QStringLiteral("Folder"));
    draft.setToOne(N::folder, folder);
    EXPECT_TRUE(draft.toOne(N::folder).isNull());
}

TEST_F(StoreTest, BackgroundSaveReachesTheViewContextWithoutClobberingItsEdits)
{
    auto shared = note(view(), QStringLiteral("shared"), 1);
    auto other = note(view(), QStringLiteral("other"), 2);
    auto folder = view().insertNewObject(QStringLiteral("Folder"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    // An unsaved edit of the view context on the same object.
    shared.setText(N::title, QStringLiteral("mine"));

    QSignalSpy merged(&view(), &Context::didMergeChanges);
    const ObjectID sharedID = shared.objectID();
    const ObjectID otherID = other.objectID();
    const ObjectID folderID = folder.objectID();
    auto background = container->newBackgroundContext();
    background->performAndWait([&] {
        auto there = background->existingObject(sharedID);
        there.setText(N::title, QStringLiteral("theirs"));
        there.setDate(N::at, Timestamp(99));
        background->existingObject(otherID).setToOne(N::folder, background->existingObject(folderID));
        note(*background, QStringLiteral("born there"), 3);
        ASSERT_TRUE(background->save());
    });
    EXPECT_EQ(merged.count(), 1);
    EXPECT_EQ(shared.text(N::title), QStringLiteral("mine"));
    EXPECT_EQ(shared.date(N::at), Timestamp(99));
    EXPECT_EQ(other.toOne(N::folder), folder);
    EXPECT_EQ(titles(folder.orderedToMany(QStringLiteral("notes"))), (QStringList { "other" }));
    EXPECT_EQ(titles(notes(view(), { { QStringLiteral("at"), true } })),
        (QStringList { "other", "born there", "mine" }));

    ASSERT_TRUE(saveAndWait(view()).isWritten());
    open();
    EXPECT_EQ(titles(notes(view(), { { QStringLiteral("at"), true } })),
        (QStringList { "other", "born there", "mine" }));
}

TEST_F(StoreTest, QueuedBackgroundWorkIsMergedOnTheMainThread)
{
    auto folder = view().insertNewObject(QStringLiteral("Folder"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    const ObjectID folderID = folder.objectID();
    QSignalSpy merged(&view(), &Context::didMergeChanges);
    {
        auto background = container->newBackgroundContext();
        background->perform([background = background.get(), folderID] {
            auto there = background->existingObject(folderID);
            auto added = background->insertNewObject(QStringLiteral("Note"));
            added.setText(N::title, QStringLiteral("async"));
            added.setToOne(N::folder, there);
            background->save();
        });
    } // the queued block keeps its context alive
    ASSERT_TRUE(merged.wait(10000));
    const ChangeSet changes = merged.at(0).at(0).value<ChangeSet>();
    ASSERT_EQ(changes.inserted.size(), 1u);
    const auto resolved = view().existingObject(changes.inserted[0]);
    EXPECT_EQ(titleOf(resolved), QStringLiteral("async"));
    EXPECT_EQ(folder.orderedToMany(QStringLiteral("notes")), std::vector<ManagedObject> { resolved });
}

TEST_F(StoreTest, WhoHearsOfAMergeFindsTheNewRowsInMemory)
{
    // A long text saved on a worker is not read back from the store on the main thread.
    const QString text(1 << 20, QLatin1Char('x'));
    auto folder = view().insertNewObject(QStringLiteral("Folder"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    const ObjectID folderID = folder.objectID();
    QString heard;
    ManagedObject heardFolder;
    QObject::connect(&view(), &Context::didMergeChanges, &view(), [&](const ChangeSet& changes) {
        ASSERT_EQ(changes.inserted.size(), 1u);
        const auto added = view().existingObject(changes.inserted[0]);
        heard = added.text(N::title).value_or(QString());
        heardFolder = added.toOne(N::folder);
    });
    auto background = container->newBackgroundContext();
    ObjectID addedID;
    background->performAndWait([&] {
        note(*background, text, 5, background->existingObject(folderID));
        ASSERT_TRUE(background->save());
        addedID = notes(*background).back().objectID();
    });
    EXPECT_EQ(heard.constData(), text.constData()) << "read again instead of taken from the save";
    EXPECT_EQ(heardFolder, folder);
    EXPECT_EQ(folder.orderedToMany(QStringLiteral("notes")).size(), 1u);
    // Once nobody holds it, it comes from the store like any other row.
    heard.clear();
    heardFolder = {};
    EXPECT_EQ(titleOf(view().existingObject(addedID)), text);
}

// Polls `done` (set on another thread) for up to 30 s.
bool pollUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 30000)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Another program of the user's holds the file's lock (their sqlite3 in a transaction, a backup tool):
// the main thread's save does not wait for it in SQLite's busy handler. It follows that program as it
// follows our own writer, its objects taking their lasting ids at once, and is written as soon as the
// program lets go, with no other save. The saver hears that it is not written yet once the lock has
// lasted, and hears again when the changes are written all the same, or fail for another reason.
TEST_F(StoreTest, TheViewContextsSaveFollowsAnotherProgramsLockAndIsWrittenWhenItLetsGo)
{
    using Kind = SaveResult::Kind;
    struct Case {
        const char* name;
        bool outlasted; // the lock lasts until the saver heard it is not written yet
        bool failsOtherwise; // the write after the program let go fails (a full disk)
        std::vector<Kind> heard;
    };
    const Case cases[] = {
        { "a short lock", false, false, { Kind::Written } },
        { "a lock that outlasts the saver's patience", true, false, { Kind::Failed, Kind::Written } },
        { "a write that fails after the lock", true, true, { Kind::Failed, Kind::Failed } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        for (const auto& old : notes(view()))
            view().deleteObject(old);
        ASSERT_TRUE(saveAndWait(view()).isWritten());
        velmora::test::OtherProgram other(path(), velmora::test::OtherProgram::Holds::Writes);
        ASSERT_TRUE(other.holds()) << other.error().toStdString();
        const quint64 busyWaits = view().busyHandlerCallsForTesting();

        auto added = note(view(), QStringLiteral("added"), 1);
        std::vector<SaveResult> heard;
        const SaveResult first = view().save([&](const SaveResult& later) { heard.push_back(later); });
        ASSERT_TRUE(first.isFollowing()) << first.error().description.toStdString();
        EXPECT_FALSE(added.objectID().isTemporary());
        // Known once the write, on the store writer, met the lock.
        EXPECT_TRUE(runUntil([&] { return view().isWaitingForAnotherProgram(); }));
        EXPECT_TRUE(heard.empty());
        if (c.outlasted) {
            ASSERT_TRUE(runUntil([&] { return !heard.empty(); }));
            ASSERT_TRUE(heard[0].isFailed());
            EXPECT_EQ(
                heard[0].error().userInfo.value(QStringLiteral("sqliteCode")).toInt() & 0xff, SQLITE_BUSY)
                << heard[0].error().description.toStdString();
            EXPECT_TRUE(view().hasChanges());
        }
        EXPECT_EQ(view().busyHandlerCallsForTesting(), busyWaits) << "the main thread waited for the lock";

        QSignalSpy saved(&view(), &Context::didSave);
        if (c.failsOtherwise)
            view().failNextCommitForTesting(QStringLiteral("disk full"));
        other.letGo();
        ASSERT_TRUE(runUntil([&] { return heard.size() == c.heard.size(); }))
            << "heard " << heard.size() << " of " << c.heard.size();
        for (size_t i = 0; i < heard.size(); ++i)
            EXPECT_EQ(heard[i].kind(), c.heard[i]) << "what the saver heard, " << i;
        EXPECT_FALSE(view().isWaitingForAnotherProgram());
        if (c.failsOtherwise) {
            EXPECT_EQ(heard.back().error().description, QStringLiteral("disk full"));
            EXPECT_TRUE(view().hasChanges()) << "kept for the next save";
            ASSERT_TRUE(saveAndWait(view()).isWritten());
            EXPECT_EQ(heard.size(), c.heard.size()) << "told twice";
        } else {
            EXPECT_FALSE(view().hasChanges()) << "not written once the program let go";
            EXPECT_EQ(saved.count(), 1);
        }
        const ObjectID addedID = added.objectID();
        open();
        EXPECT_EQ(titles(notes(view())), (QStringList { "added" }));
        EXPECT_EQ(titleOf(view().existingObject(addedID)), QStringLiteral("added"));
    }
}

// The first commit after the log was emptied (a new store, a fold that emptied it) starts the log over and
// syncs its new header. No save of the view context makes the main thread wait for such a sync.
TEST_F(StoreTest, NoSaveOfTheViewContextSyncsOnTheMainThread)
{
    enum class Change { Insert, Edit, Delete };
    struct Case {
        const char* name;
        bool foldFirst; // a fold empties the log before the change
        Change change;
    };
    const Case cases[] = {
        { "the first save after the store was made", false, Change::Insert },
        { "a new note after a fold emptied the log", true, Change::Insert },
        { "an edit after a fold emptied the log", true, Change::Edit },
        { "a deletion after a fold emptied the log", true, Change::Delete },
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = home.dataHome() + QStringLiteral("/syncs-%1.sqlite").arg(++made);
        StoreError error;
        const auto store = PersistentContainer::open(testModel(), file, &error);
        ASSERT_TRUE(store) << error.description.toStdString();
        Context& view = store->viewContext();
        ManagedObject stored;
        if (c.change != Change::Insert) {
            stored = note(view, QStringLiteral("stored"));
            ASSERT_TRUE(saveAndWait(view).isWritten());
        }
        if (c.foldFirst) {
            ASSERT_EQ(store->foldLog(std::chrono::steady_clock::now() + std::chrono::seconds(30), &error),
                LogFold::Whole)
                << error.description.toStdString();
            ASSERT_EQ(velmora::test::logSize(file), 0) << "the fold left the log";
        }
        const velmora::test::StoreSyncWatch watch;
        switch (c.change) {
        case Change::Insert:
            note(view, QStringLiteral("new"));
            break;
        case Change::Edit:
            stored.setText(N::title, QStringLiteral("edited"));
            break;
        case Change::Delete:
            view.deleteObject(stored);
            break;
        }
        const SaveResult saved = saveAndWait(view);
        ASSERT_TRUE(saved.isWritten()) << saved.error().description.toStdString();
        EXPECT_GT(watch.syncs(), 0) << "the commit synced nothing: this case shows nothing";
        EXPECT_EQ(watch.onMainThread(), 0) << "the main thread waited for a sync of the disk";
    }
}

// The user goes on while a save is on its way to the store (behind a long write of a worker): what is
// changed meanwhile, and what the save took, are both written by the save asked for next, whether or not
// the first one is written; an object made before the first save and deleted meanwhile is never left.
TEST_F(StoreTest, WhatChangesWhileASaveIsOnItsWayIsWrittenByTheNextSave)
{
    for (const bool firstFails : { false, true }) {
        SCOPED_TRACE(firstFails ? "the first save fails" : "the first save is written");
        open();
        for (const auto& old : notes(view()))
            view().deleteObject(old);
        auto kept = note(view(), QStringLiteral("kept"), 1);
        ASSERT_TRUE(saveAndWait(view()).isWritten());

        auto writes = holdAWorkersWrite(*container, QStringLiteral("worker"), 2);
        ASSERT_TRUE(writes);

        kept.setText(N::title, QStringLiteral("first"));
        auto added = note(view(), QStringLiteral("added"), 3);
        auto dropped = note(view(), QStringLiteral("dropped"), 4);
        if (firstFails)
            view().failNextCommitForTesting(QStringLiteral("disk full"));
        QSignalSpy saved(&view(), &Context::didSave);
        std::vector<SaveResult> first;
        std::vector<SaveResult> second;
        ASSERT_TRUE(view().save([&](const SaveResult& later) { first.push_back(later); }).isFollowing());
        const ObjectID addedID = added.objectID();

        kept.setText(N::title, QStringLiteral("second"));
        added.setText(N::title, QStringLiteral("added, edited"));
        view().deleteObject(dropped);
        note(view(), QStringLiteral("late"), 5);
        EXPECT_TRUE(dropped.isDeleted());
        EXPECT_EQ(titles(notes(view(), { { QStringLiteral("at"), true } })),
            (QStringList { "second", "added, edited", "late" }))
            << "what the user did is what the context holds";
        ASSERT_TRUE(view().save([&](const SaveResult& later) { second.push_back(later); }).isFollowing());

        writes.reset();
        ASSERT_TRUE(runUntil([&] { return !first.empty() && !second.empty(); }));
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        if (firstFails) {
            EXPECT_TRUE(first[0].isFailed());
            EXPECT_EQ(first[0].error().description, QStringLiteral("disk full"));
        } else {
            EXPECT_TRUE(first[0].isWritten()) << first[0].error().description.toStdString();
        }
        EXPECT_TRUE(second[0].isWritten()) << second[0].error().description.toStdString();
        EXPECT_FALSE(view().hasChanges());
        EXPECT_EQ(saved.count(), firstFails ? 1 : 2);
        EXPECT_EQ(added.objectID(), addedID) << "the id given at the first save stays";
        open();
        EXPECT_EQ(titles(notes(view(), { { QStringLiteral("at"), true } })),
            (QStringList { "second", "worker", "added, edited", "late" }));
        EXPECT_EQ(titleOf(view().existingObject(addedID)), QStringLiteral("added, edited"));
    }
}

// The store closes (the program ends, a test reopens it) while a save of the view context is on its
// way and another was asked for behind it: both are written before the container is gone, though no event
// loop takes the first one back.
TEST_F(StoreTest, WhatWasSavedIsWrittenBeforeTheStoreCloses)
{
    auto writes = holdAWorkersWrite(*container, QStringLiteral("worker"), 1);
    ASSERT_TRUE(writes);
    auto first = note(view(), QStringLiteral("first"), 2);
    ASSERT_TRUE(view().save().isFollowing());
    first.setText(N::title, QStringLiteral("first, edited"));
    note(view(), QStringLiteral("second"), 3);
    ASSERT_TRUE(view().save().isFollowing());
    writes.reset();
    open();
    EXPECT_EQ(titles(notes(view(), { { QStringLiteral("at"), true } })),
        (QStringList { "worker", "first, edited", "second" }));
}

// A read of a background context asked for while the view context's save is on its way to the store
// (behind a long write of a worker) begins once that save is written: it finds what the user saved, as
// a read asked for after a save always did.
TEST_F(StoreTest, AReadBeginsOnceTheViewContextsSaveOnItsWayIsWritten)
{
    auto writes = holdAWorkersWrite(*container, QString(1 << 20, QLatin1Char('w')), 1);
    ASSERT_TRUE(writes);

    note(view(), QStringLiteral("saved"), 2);
    const auto written = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(
        view().save([written](const SaveResult& later) { *written = later.isWritten(); }).isFollowing());
    const auto beganBeforeTheSave = std::make_shared<std::atomic<bool>>(false);
    container->setBlockHookForTesting([written, beganBeforeTheSave](Context& context) {
        if (context.use() == BackgroundUse::Reading && !*written)
            *beganBeforeTheSave = true;
    });
    const auto read
        = [](PersistentContainer& store, std::shared_ptr<std::optional<QStringList>> into) -> QCoro::Task<> {
        auto reading = onBackgroundContext(store, BackgroundUse::Reading, nullptr, [](Context& context) {
            QStringList found;
            for (const auto& each : context.fetch({ QStringLiteral("Note") }))
                found << each.text(N::title).value_or(QString()).left(8);
            return found;
        });
        const auto found = co_await reading;
        *into = found.ok() ? found.value() : QStringList { found.reason() };
    };
    const auto found = std::make_shared<std::optional<QStringList>>();
    auto task = read(*container, found);
    writes.reset();
    ASSERT_TRUE(runUntil([&found] { return found->has_value(); }));
    container->setBlockHookForTesting({});
    EXPECT_FALSE(beganBeforeTheSave->load()) << "the read began before the save was written";
    EXPECT_EQ(**found, (QStringList { "wwwwwwww", "saved" }));
}

TEST_F(StoreTest, ClosingTheStoreWaitsForTheBlockThatRuns)
{
    std::atomic<bool> running { false };
    std::atomic<bool> released { false };
    // The block is held from its start until the store has begun to close.
    container->setBlockHookForTesting([&](Context& context) {
        running = true;
        released = pollUntil([&] { return context.container() == nullptr; });
    });
    std::atomic<bool> saved { false };
    QObject* viewContext = &view();
    {
        auto background = container->newBackgroundContext();
        background->perform([background = background.get(), viewContext, &saved] {
            auto late = background->insertNewObject(QStringLiteral("Note"));
            late.setText(N::title, QStringLiteral("late"));
            saved = bool(background->save());
            // As a job that reports back to the main thread does.
            QMetaObject::invokeMethod(
                viewContext, [] {}, Qt::QueuedConnection);
        });
    }
    ASSERT_TRUE(pollUntil([&] { return running.load(); }));
    container.reset();
    EXPECT_TRUE(released);
    EXPECT_TRUE(saved) << "the store closed before its running block had ended";
    QCoreApplication::processEvents();

    // The block's save reached the file, though no view context took it in.
    open();
    EXPECT_EQ(titles(notes(view())), (QStringList { "late" }));
}

// Two writers append to the same list, each from what the store held when it added its member (the
// main thread's append waits in its context, the worker's is written first): each takes a place of its
// own, in the order they were written.
TEST_F(StoreTest, TwoWritersAppendingToOneListTakePlacesOfTheirOwn)
{
    auto folder = view().insertNewObject(QStringLiteral("Folder"));
    note(view(), QStringLiteral("stored"), {}, folder);
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    const ObjectID folderID = folder.objectID();

    auto mine = note(view(), QStringLiteral("main thread's"), {}, folder);
    auto background = container->newBackgroundContext();
    background->performAndWait([&] {
        note(*background, QStringLiteral("worker's"), {}, background->existingObject(folderID));
        ASSERT_TRUE(background->save());
    });
    ASSERT_TRUE(saveAndWait(view()).isWritten());

    open();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(DISTINCT Z_FOK_folder) FROM Note", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 3) << "every member has a place of its own";
    sqlite3_finalize(statement);
    sqlite3_close(db);
    EXPECT_EQ(titles(view().fetch({ QStringLiteral("Folder") }).at(0).orderedToMany(QStringLiteral("notes"))),
        (QStringList { "stored", "worker's", "main thread's" }));
}

TEST_F(StoreTest, OrderedToManyFollowsItsToOneAndDeletes)
{
    auto folder = view().insertNewObject(QStringLiteral("Folder"));
    auto tag = view().insertNewObject(QStringLiteral("Tag"));
    std::vector<ManagedObject> list;
    for (const char* title : { "one", "two", "three" }) {
        list.push_back(note(view(), QString::fromLatin1(title), {}, folder));
        list.back().setToOne(N::tag, tag);
    }
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    const QStringList expected { "one", "two", "three" };
    EXPECT_EQ(titles(folder.orderedToMany(QStringLiteral("notes"))), expected);

    // Reordering and appending survive a reopen.
    folder.setOrderedToMany(
        QStringLiteral("notes"), { list[2], list[0], list[1], note(view(), QStringLiteral("four")) });
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    open();
    auto reopenedFolder = view().fetch({ QStringLiteral("Folder") }).at(0);
    auto reopened = reopenedFolder.orderedToMany(QStringLiteral("notes"));
    EXPECT_EQ(titles(reopened), (QStringList { "three", "one", "two", "four" }));

    // Deleting a member drops it; deleting the tag clears every note's tag, saved or not.
    view().deleteObject(reopened[1]);
    EXPECT_EQ(titles(reopenedFolder.orderedToMany(QStringLiteral("notes"))),
        (QStringList { "three", "two", "four" }));
    auto reopenedTag = reopened[0].toOne(N::tag);
    ASSERT_FALSE(reopenedTag.isNull());
    view().deleteObject(reopenedTag);
    EXPECT_TRUE(reopened[0].toOne(N::tag).isNull());
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    open();
    for (const auto& n : notes(view()))
        EXPECT_TRUE(n.toOne(N::tag).isNull()) << titleOf(n).toStdString();
    EXPECT_EQ(notes(view()).size(), 3u);
}

TEST_F(StoreTest, HandlesOutliveDeletionAndTheirContext)
{
    auto gone = note(view(), QStringLiteral("gone"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    view().deleteObject(gone);
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    EXPECT_EQ(gone.context(), nullptr);
    EXPECT_TRUE(gone.isDeleted());
    gone.setText(N::title, QStringLiteral("ignored"));
    EXPECT_EQ(titleOf(gone), QStringLiteral("gone"));
    EXPECT_FALSE(view().hasChanges());

    auto orphan = note(view(), QStringLiteral("orphan"));
    container.reset();
    EXPECT_EQ(orphan.context(), nullptr);
    orphan.setText(N::title, QStringLiteral("ignored"));
    EXPECT_EQ(titleOf(orphan), QStringLiteral("orphan"));
    EXPECT_TRUE(orphan.orderedToMany(QStringLiteral("notes")).empty());

    ManagedObject null;
    null.setText(N::title, QStringLiteral("x"));
    EXPECT_EQ(null.text(N::title), std::nullopt);
}

TEST_F(StoreTest, InMemoryStoreKeepsNothing)
{
    {
        auto memory = PersistentContainer::open(testModel(), QString());
        ASSERT_TRUE(memory);
        note(memory->viewContext(), QStringLiteral("fleeting"));
        ASSERT_TRUE(saveAndWait(memory->viewContext()).isWritten());
        auto background = memory->newBackgroundContext();
        background->performAndWait(
            [&] { EXPECT_EQ(titles(notes(*background)), (QStringList { "fleeting" })); });
    }
    auto memory = PersistentContainer::open(testModel(), QString());
    ASSERT_TRUE(memory);
    EXPECT_TRUE(notes(memory->viewContext()).empty());
}

struct OpenFailure {
    const char* name;
    QByteArray content; // written to the file first; empty: build a store of a newer schema
};

TEST_F(StoreTest, OpeningFailsWithoutTouchingTheFile)
{
    container.reset();
    const QString file = home.dataHome() + QStringLiteral("/bad.sqlite");
    auto readAll = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    auto write = [&](const QByteArray& bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };

    // Not a database.
    write(QByteArray("this is not a database, it is a letter to the user\n").repeated(200));
    QByteArray before = readAll();
    StoreError error;
    EXPECT_FALSE(PersistentContainer::open(testModel(), file, &error));
    EXPECT_FALSE(error.isNull());
    EXPECT_EQ(readAll(), before);

    // Written by a newer program.
    QFile::remove(file);
    {
        auto newer = PersistentContainer::open(testModel({ QStringLiteral("CREATE TABLE Extra (x)") }), file);
        ASSERT_TRUE(newer);
    }
    error = {};
    EXPECT_FALSE(PersistentContainer::open(testModel(), file, &error));
    EXPECT_TRUE(error.description.contains(QStringLiteral("newer"))) << error.description.toStdString();

    // A table gone missing is named as such.
    QFile::remove(file);
    {
        auto made = PersistentContainer::open(testModel(), file);
        ASSERT_TRUE(made);
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE Tag", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    error = {};
    EXPECT_FALSE(PersistentContainer::open(testModel(), file, &error));
    EXPECT_EQ(error.description, QStringLiteral("The store lacks the table Tag."))
        << error.description.toStdString();

    // A schema step that fails leaves the store at its old version and data.
    QFile::remove(file);
    {
        auto old = PersistentContainer::open(testModel(), file);
        ASSERT_TRUE(old);
        note(old->viewContext(), QStringLiteral("precious"));
        ASSERT_TRUE(saveAndWait(old->viewContext()).isWritten());
    }
    error = {};
    EXPECT_FALSE(PersistentContainer::open(
        testModel({ QStringLiteral("CREATE TABLE Extra (x)"), QStringLiteral("THIS IS NOT SQL") }), file,
        &error));
    EXPECT_FALSE(error.isNull());
    auto again = PersistentContainer::open(testModel(), file, &error);
    ASSERT_TRUE(again) << error.description.toStdString();
    EXPECT_EQ(titles(notes(again->viewContext())), (QStringList { "precious" }));
}

// A store that is refused is not changed on the way: not switched to write-ahead logging, not a
// schema step further. The stores here keep the rollback journal they were written with (a copy
// made by another tool, a backup restored), so any write would show in the file's bytes.
TEST_F(StoreTest, ARefusedStoreKeepsEveryByte)
{
    container.reset();
    const QString file = home.dataHome() + QStringLiteral("/refused.sqlite");
    const QString precious = QStringLiteral("INSERT INTO Folder (name, pinned) VALUES ('precious', 1)");
    const QString noLabel = QStringLiteral("ALTER TABLE Tag DROP COLUMN label");
    struct Case {
        const char* name;
        int version; // the schema the file says it has
        QStringList sql; // run on the file of that schema
        QStringList laterStep; // a schema step the program has beyond the model's own
        const char* error;
    };
    const Case cases[] = {
        { "a column missing at the current schema", 1, { precious, noLabel }, {},
            "The store's table Tag lacks the column label." },
        { "a column still missing after the steps", 1, { precious, noLabel },
            { QStringLiteral("CREATE TABLE Extra (x)") }, "The store's table Tag lacks the column label." },
        { "a newer schema", 3, { precious }, {}, "newer version" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file);
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
            QStringList sql = testModel().get()->schemaSteps.front();
            sql << c.sql << QStringLiteral("PRAGMA user_version = %1").arg(c.version);
            for (const QString& statement : sql)
                ASSERT_EQ(
                    sqlite3_exec(db, statement.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK)
                    << statement.toStdString() << ": " << sqlite3_errmsg(db);
            sqlite3_close(db);
        }
        QFile stored(file);
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        const QByteArray before = stored.readAll();
        stored.close();

        StoreError error;
        EXPECT_FALSE(PersistentContainer::open(testModel(c.laterStep), file, &error));
        EXPECT_TRUE(error.description.contains(QLatin1String(c.error))) << error.description.toStdString();
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        EXPECT_TRUE(stored.readAll() == before) << "the refused store was written to";
        stored.close();
        EXPECT_FALSE(QFile::exists(file + QStringLiteral("-wal")));
    }
}

// The program reads its store on a thread of its own while it starts, before it knows whether it is
// the one instance: nothing may be written until the store is opened, an older schema included.
TEST_F(StoreTest, AStoreReadAheadOnAnotherThreadIsWrittenOnlyOnceItIsOpened)
{
    note(view(), QStringLiteral("kept"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    container.reset();
    // What another connection sees of the file: its schema version and whether a table is there.
    const auto seen = [this](const char* sql) {
        sqlite3* db = nullptr;
        sqlite3_open(path().toUtf8().constData(), &db);
        sqlite3_stmt* statement = nullptr;
        int value = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    };
    const char* version = "PRAGMA user_version";
    const char* extraTables = "SELECT count(*) FROM sqlite_master WHERE name = 'Extra'";
    // The file's own word for its journal, which no connection's setting can hide: 2 for write-ahead
    // logging, 1 for a rollback journal. Read by another program: a descriptor of this process on the
    // file, once closed, would drop the locks SQLite holds on it here.
    const auto journalInHeader = [this] {
        QProcess od;
        od.start(QStringLiteral("od"),
            { QStringLiteral("-An"), QStringLiteral("-tu1"), QStringLiteral("-j18"), QStringLiteral("-N1"),
                path() });
        if (!od.waitForFinished(30000) || od.exitCode() != 0)
            return -1;
        bool ok = false;
        const int byte = od.readAllStandardOutput().trimmed().toInt(&ok);
        return ok ? byte : -1;
    };

    const struct {
        const char* name;
        QStringList laterStep;
        int versionOnceOpened;
        // Another start of the program has just made the store and not yet turned write-ahead logging on.
        bool rollbackJournal;
    } cases[] = {
        { "the schema of this program", {}, 1, false },
        { "the schema of this program before write-ahead logging is on", {}, 1, true },
        // Last: it leaves the store at the later schema.
        { "an older schema", { QStringLiteral("CREATE TABLE Extra (x)") }, 2, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rollbackJournal) {
            sqlite3* db = nullptr;
            sqlite3_open(path().toUtf8().constData(), &db);
            EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        const int journalBefore = journalInHeader();
        auto prepared = std::async(std::launch::async, [&] {
            return PersistentContainer::prepare(testModel(c.laterStep), path());
        }).get();
        EXPECT_EQ(seen(version), 1) << "the store was written before it was opened";
        EXPECT_EQ(seen(extraTables), 0) << "the store was written before it was opened";
        EXPECT_EQ(journalInHeader(), journalBefore) << "the store was written before it was opened";

        StoreError error;
        container = PersistentContainer::open(prepared, &error);
        ASSERT_TRUE(container) << error.description.toStdString();
        EXPECT_EQ(seen(version), c.versionOnceOpened);
        EXPECT_EQ(journalInHeader(), 2);
        EXPECT_EQ(titles(notes(view())), QStringList { QStringLiteral("kept") });
        ManagedObject written = note(view(), QStringLiteral("written"));
        EXPECT_TRUE(saveAndWait(view()).isWritten());
        view().deleteObject(written);
        EXPECT_TRUE(saveAndWait(view()).isWritten());
        container.reset();
    }
}

// Two starts of the program at once (a double click on the launcher): each reads the store ahead, and
// the other start's read may come just as this one, the instance, writes the store for the first time.
// Until write-ahead logging is on, that read bars the instance's commit for its moment; the opening
// waits for it instead of failing as though another program held the file. Here the other start's read
// is held open at that point until the instance is seen waiting for it.
TEST_F(StoreTest, TheFirstOpeningWritesWaitForAnotherStartsReadOfTheFile)
{
    container.reset();
    const struct {
        const char* name;
        // What the other start left: nothing yet, or a store of this schema without write-ahead logging.
        bool tablesMade;
    } cases[] = {
        { "the tables are made while the other start reads the new file", false },
        { "write-ahead logging is turned on while the other start reads the file", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : { "", "-wal", "-shm", "-journal" })
            QFile::remove(path() + QLatin1String(suffix));
        if (c.tablesMade) {
            ASSERT_TRUE(PersistentContainer::open(testModel(), path()));
            sqlite3* db = nullptr;
            sqlite3_open(path().toUtf8().constData(), &db);
            ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        auto prepared = PersistentContainer::prepare(testModel(), path());

        // The other start's read, in the middle of its statement (a read transaction holds the same lock).
        sqlite3* otherStart = nullptr;
        ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &otherStart), SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(otherStart, "BEGIN; PRAGMA user_version;", nullptr, nullptr, nullptr), SQLITE_OK);
        // A writer waiting for the readers to finish holds the lock that keeps new readers out: a look at
        // the file that is refused is the instance waiting.
        std::atomic<bool> opened = false;
        std::atomic<bool> sawWaiting = false;
        std::thread letGo([&] {
            sqlite3* look = nullptr;
            sqlite3_open(path().toUtf8().constData(), &look);
            while (!opened) {
                if (sqlite3_exec(look, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr)
                    == SQLITE_BUSY) {
                    sawWaiting = true;
                    break;
                }
                std::this_thread::yield();
            }
            sqlite3_close(look);
            sqlite3_exec(otherStart, "COMMIT", nullptr, nullptr, nullptr);
        });
        StoreError error;
        container = PersistentContainer::open(prepared, &error);
        opened = true;
        letGo.join();
        sqlite3_close(otherStart);
        ASSERT_TRUE(container) << error.description.toStdString() << " "
                               << error.userInfoDescription().toStdString();
        EXPECT_TRUE(sawWaiting) << "the instance never waited for the other start's read";

        sqlite3* db = nullptr;
        sqlite3_open(path().toUtf8().constData(), &db);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
        sqlite3_finalize(statement);
        sqlite3_close(db);
        note(view(), QStringLiteral("kept"));
        EXPECT_TRUE(saveAndWait(view()).isWritten());
        container.reset();
    }
}

TEST_F(StoreTest, BackgroundContextsWorkOnTheirWorkerEmitNothingAndSaveOnlyWhenWriting)
{
    struct Case {
        const char* name;
        BackgroundUse use;
        Worker worker;
        bool saves;
    };
    const Case cases[] = {
        { "writing", BackgroundUse::Writing, Worker::StoreWriter, true },
        { "reading", BackgroundUse::Reading, Worker::General, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy merged(&view(), &Context::didMergeChanges);
        auto background = container->newBackgroundContext(c.use);
        std::atomic<int> emitted = 0;
        QObject::connect(background.get(), &Context::didSave, [&emitted] { ++emitted; });
        bool onItsWorker = false;
        std::optional<SaveResult> saved;
        background->performAndWait([&] {
            onItsWorker = velmora::foundation::isOnWorker(c.worker);
            note(*background, QString::fromLatin1(c.name));
            saved = background->save();
        });
        EXPECT_TRUE(onItsWorker);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->isWritten(), c.saves) << saved->error().description.toStdString();
        EXPECT_EQ(emitted.load(), 0) << "a background context emitted on its worker";
        EXPECT_EQ(merged.count(), c.saves ? 1 : 0);
    }
    EXPECT_EQ(titles(notes(view())), (QStringList { "writing" }));
}

TEST_F(StoreTest, ABackgroundContextIsDestroyedOnTheMainThreadWhoeverLetsGoLast)
{
    auto background = container->newBackgroundContext();
    QThread* destroyedOn = nullptr;
    QObject::connect(
        background.get(), &QObject::destroyed, background.get(),
        [&destroyedOn] { destroyedOn = QThread::currentThread(); }, Qt::DirectConnection);
    std::thread other([last = std::move(background)]() mutable { last.reset(); });
    other.join();
    QTRY_VERIFY(destroyedOn != nullptr);
    EXPECT_EQ(destroyedOn, qApp->thread());
}

TEST_F(StoreTest, WritingContextsWriteOneAfterTheOtherInTheOrderTheyWereGiven)
{
    constexpr int kWriters = 12;
    QSignalSpy merged(&view(), &Context::didMergeChanges);
    std::atomic<int> writing = 0;
    std::atomic<bool> overlapped = false;
    for (int i = 0; i < kWriters; ++i) {
        auto background = container->newBackgroundContext();
        background->perform([this, background = background.get(), i, &writing, &overlapped] {
            if (writing.fetch_add(1) != 0)
                overlapped = true;
            note(*background, QString::number(i));
            EXPECT_TRUE(background->save());
            writing.fetch_sub(1);
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(merged.count(), kWriters, 20000);
    EXPECT_FALSE(overlapped);
    QStringList expected;
    for (int i = 0; i < kWriters; ++i)
        expected << QString::number(i);
    // Rows are numbered as they are written.
    const auto stored = view().fetch({ QStringLiteral("Note") });
    std::vector<std::pair<qint64, QString>> byKey;
    for (const auto& object : stored)
        byKey.emplace_back(object.objectID().primaryKey(), titleOf(object));
    std::sort(byKey.begin(), byKey.end());
    QStringList written;
    for (const auto& [key, title] : byKey)
        written << title;
    EXPECT_EQ(written, expected);
}

TEST_F(StoreTest, AReadingContextRunsItsBlocksOneAfterTheOtherInOrder)
{
    note(view(), QStringLiteral("read"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    auto reader = container->newBackgroundContext(BackgroundUse::Reading);
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> reading = 0;
    std::atomic<bool> overlapped = false;
    constexpr int kBlocks = 30;
    for (int i = 0; i < kBlocks; ++i)
        reader->perform([this, reader = reader.get(), i, &mutex, &ran, &reading, &overlapped] {
            if (reading.fetch_add(1) != 0)
                overlapped = true;
            EXPECT_EQ(notes(*reader).size(), 1u);
            {
                std::lock_guard lock(mutex);
                ran.push_back(i);
            }
            reading.fetch_sub(1);
        });
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::lock_guard lock(mutex);
            return int(ran.size()) == kBlocks;
        }(),
        20000);
    std::vector<int> expected(kBlocks);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected);
    EXPECT_FALSE(overlapped);
}

TEST_F(StoreTest, BackgroundWorkGivesItsValueOnceItsSavesAreInTheViewContext)
{
    auto folder = view().insertNewObject(QStringLiteral("Folder"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    const ObjectID folderID = folder.objectID();
    QStringList order;
    QObject::connect(&view(), &Context::didMergeChanges, &view(), [&order] { order << "merged"; });
    const auto added = awaitTask(
        onBackgroundContext(*container, BackgroundUse::Writing, nullptr, [this, folderID](Context& context) {
            auto made = note(context, QStringLiteral("from a worker"), {}, context.existingObject(folderID));
            if (const SaveResult saved = context.save(); !saved)
                return Outcome<ObjectID>::failure(saved.error().description);
            return Outcome<ObjectID>::success(made.objectID());
        }));
    order << "resumed";
    ASSERT_TRUE(added.ok()) << added.reason().toStdString();
    EXPECT_EQ(order, (QStringList { "merged", "resumed" }));
    EXPECT_EQ(titleOf(view().existingObject(added.value())), QStringLiteral("from a worker"));
    EXPECT_EQ(folder.orderedToMany(QStringLiteral("notes")).size(), 1u);

    // A read gives what the work returned; an exception becomes the reason.
    const auto counted = awaitTask(onBackgroundContext(*container, BackgroundUse::Reading, nullptr,
        [this](Context& context) { return int(notes(context).size()); }));
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(counted.value(), 1);
    const auto thrown = awaitTask(onBackgroundContext(*container, BackgroundUse::Reading, nullptr,
        [](Context&) -> int { throw std::runtime_error("disk I/O error"); }));
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.reason(), QStringLiteral("disk I/O error"));
}

TEST_F(StoreTest, BackgroundWorkFailsWithAReasonWhenItsConnectionCannotOpen)
{
    // A folder where the store's file was: the view context keeps its open file, a new connection fails.
    ASSERT_TRUE(QFile::rename(path(), path() + QStringLiteral(".moved")));
    ASSERT_TRUE(QDir().mkpath(path()));
    bool ran = false;
    const auto outcome = awaitTask(
        onBackgroundContext(*container, BackgroundUse::Writing, nullptr, [&ran](Context& context) {
            ran = true;
            return int(context.fetch({ QStringLiteral("Note") }).size());
        }));
    ASSERT_FALSE(outcome.ok());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(outcome.reason().isEmpty());
    EXPECT_FALSE(storeClosed(outcome));
    container.reset();
    QDir().rmdir(path());
    ASSERT_TRUE(QFile::rename(path() + QStringLiteral(".moved"), path()));
}

TEST_F(StoreTest, BackgroundWorkThatOutlivesTheStoreSaysSo)
{
    std::atomic<bool> running { false };
    container->setBlockHookForTesting([&](Context& context) {
        running = true;
        pollUntil([&] { return context.container() == nullptr; });
    });
    auto work = onBackgroundContext(*container, BackgroundUse::Writing, nullptr, [this](Context& context) {
        note(context, QStringLiteral("late"));
        return context.save();
    });
    ASSERT_TRUE(pollUntil([&] { return running.load(); }));
    container.reset();
    const auto outcome = awaitTask(std::move(work));
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(storeClosed(outcome)) << outcome.reason().toStdString();
    EXPECT_FALSE(outcome.callerGone());
}

TEST_F(StoreTest, AtTheProgramsEndBackgroundWorkEndsWithoutTheEventLoop)
{
    bool resumed = false;
    ObjectID added;
    int merges = 0;
    QObject::connect(&view(), &Context::didMergeChanges, &view(), [&merges] { ++merges; });
    auto work = [](PersistentContainer& container, bool* resumed, ObjectID* added) -> QCoro::Task<> {
        auto save = onBackgroundContext(container, BackgroundUse::Writing, nullptr, [](Context& context) {
            auto made = context.insertNewObject(QStringLiteral("Note"));
            made.setText(N::title, QStringLiteral("kept at the end"));
            context.save();
            return made.objectID();
        });
        const auto saved = co_await save;
        *resumed = true;
        if (saved)
            *added = saved.value();
    }(*container, &resumed, &added);
    velmora::foundation::finishWorkersAtExit();
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(work.isReady());
    EXPECT_EQ(merges, 1);
    // In the view context already, though no merge event was delivered.
    ASSERT_FALSE(added.isNull());
    const auto kept = view().existingObject(added);
    EXPECT_EQ(titleOf(kept), QStringLiteral("kept at the end"));
    EXPECT_EQ(notes(view()).size(), 1u);
}

} // namespace

// A long text makes the write-ahead log as long as itself. Once that is folded into the data file, the
// next write starts the log over and the file is cut back to a few megabytes: the log never stays large
// beside the data file.
TEST_F(StoreTest, TheLogIsCutBackOnceFoldedAndNeverStaysLarge)
{
    const QString longTitle = QStringLiteral("a long note ").repeated(6 * 1024 * 1024 / 12);
    note(view(), longTitle);
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    // The fold its commit asked for, on a worker.
    velmora::foundation::waitForWorkersForTesting();
    EXPECT_LE(velmora::test::logSize(path()), 4 << 20);
    note(view(), QStringLiteral("short"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    EXPECT_LE(velmora::test::logSize(path()), 4 << 20);

    open();
    const auto stored = notes(view(), { { QStringLiteral("title"), false } });
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(titleOf(stored[0]), QStringLiteral("short"));
    EXPECT_TRUE(titleOf(stored[1]) == longTitle);
}

namespace {
// A test's slow disk for the folds below: every page written takes kPageTime while `slowWrites` (each
// counted in `writes`), and a sync of the log or of the data file lasts for as long as `slowSyncsOf` names
// it, as on a disk whose syncs take a minute.
struct SlowFoldDisk {
    enum class Syncs { None, Log, DataFile };
    static constexpr std::chrono::milliseconds kPageTime { 100 };
    static inline std::atomic<bool> slowWrites { false };
    static inline std::atomic<int> writes { 0 };
    static inline std::atomic<Syncs> slowSyncsOf { Syncs::None };

    static void atWrite()
    {
        ++writes;
        if (slowWrites)
            std::this_thread::sleep_for(kPageTime);
    }
    static void atSync(bool dataFile)
    {
        while (slowSyncsOf == (dataFile ? Syncs::DataFile : Syncs::Log))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};
} // namespace

// Folding the log leaves the data file alone holding everything committed, and the log empty. What keeps
// a fold from finishing in its time (a reader still in the log, another program's write lock, a disk too
// slow for it) loses nothing: what it did not fold stays in the log, read as before, and the next fold
// takes it up. A fold kept from copying leaves the data file alone as it was; one whose time runs out
// while it copies stops all the same, at its next page (a quit does not wait for a slow disk), and the data
// file alone then needs its log until the next fold. A sync of the log or of the data file, which nothing
// cuts short, is not waited for past the fold's time: the fold stops once it is done. What is said of the
// data file alone is what a copy of it holds.
TEST_F(StoreTest, FoldingTheLogLeavesTheDataFileWholeAndAFoldCutShortLosesNothing)
{
    using namespace std::chrono_literals;
    // Long enough for a fold to begin and copy its first page on a busy machine, where the workers' threads
    // run below everyone else's.
    constexpr std::chrono::milliseconds kBudget = 2000ms;
    enum class InTheWay { Nothing, Reader, Writer, SlowDisk, SlowLogSync, SlowDataFileSync };
    struct Case {
        const char* name;
        InTheWay inTheWay;
        std::chrono::milliseconds budget;
        LogFold folded;
        DataFileAlone alone;
        const char* said; // in why the fold stopped short
    };
    const Case cases[] = {
        { "nothing in the way", InTheWay::Nothing, 60000ms, LogFold::Whole, DataFileAlone::Whole, "" },
        { "another program still reading the log", InTheWay::Reader, kBudget, LogFold::Held,
            DataFileAlone::Behind, "another program, a reader or a write" },
        // Everything is copied; only the log's emptying waits for that program.
        { "another program holding the write lock", InTheWay::Writer, kBudget, LogFold::Held,
            DataFileAlone::Whole, "another program, a reader or a write" },
        // Some eighty pages to copy, 100 ms each: the fold's time runs out while it copies.
        { "a disk that takes 100 ms a write from the fold on", InTheWay::SlowDisk, kBudget, LogFold::Deferred,
            DataFileAlone::NeedsItsLog, "while it copied" },
        // Its time runs out before it copies a page: nothing of the data file changes.
        { "a disk whose sync of the log outlasts the fold's time", InTheWay::SlowLogSync, kBudget,
            LogFold::Deferred, DataFileAlone::Behind, "while it synced the log" },
        // Every page is in the data file; only its sync is left.
        { "a disk whose sync of the data file outlasts the fold's time", InTheWay::SlowDataFileSync, kBudget,
            LogFold::Deferred, DataFileAlone::Whole, "while it synced the data file" },
    };
    constexpr int kNotes = 400;
    // The most pages a fold cut short at its next page writes in its time: far fewer than the log holds.
    constexpr int kPagesWithinTheBudget = int(kBudget / SlowFoldDisk::kPageTime) + 2;
    const auto until
        = [](std::chrono::milliseconds budget) { return std::chrono::steady_clock::now() + budget; };
    PersistentContainer::setFileWriteHookForTesting(&SlowFoldDisk::atWrite);
    PersistentContainer::setFileSyncHookForTesting(&SlowFoldDisk::atSync);
    const auto disarmed = qScopeGuard([] {
        SlowFoldDisk::slowWrites = false;
        SlowFoldDisk::slowSyncsOf = SlowFoldDisk::Syncs::None;
        velmora::foundation::waitForWorkersForTesting();
        PersistentContainer::setFileWriteHookForTesting(nullptr);
        PersistentContainer::setFileSyncHookForTesting(nullptr);
    });
    QTemporaryDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openAnew();
        note(view(), QStringLiteral("first"));
        ASSERT_TRUE(saveAndWait(view()).isWritten());
        // Its snapshot holds the first note alone, from the log.
        sqlite3* reader = nullptr;
        if (c.inTheWay == InTheWay::Reader) {
            ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &reader), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM Note", nullptr, nullptr, nullptr),
                SQLITE_OK);
        }
        for (int i = 0; i < kNotes; ++i)
            note(view(), QStringLiteral("note %1 ").arg(i).repeated(100));
        ASSERT_TRUE(saveAndWait(view()).isWritten());
        std::optional<velmora::test::OtherProgram> writer;
        if (c.inTheWay == InTheWay::Writer) {
            writer.emplace(path(), velmora::test::OtherProgram::Holds::Writes);
            ASSERT_TRUE(writer->holds()) << writer->error().toStdString();
        }
        SlowFoldDisk::writes = 0;
        SlowFoldDisk::slowWrites = c.inTheWay == InTheWay::SlowDisk;
        SlowFoldDisk::slowSyncsOf = c.inTheWay == InTheWay::SlowLogSync ? SlowFoldDisk::Syncs::Log
            : c.inTheWay == InTheWay::SlowDataFileSync                  ? SlowFoldDisk::Syncs::DataFile
                                                                        : SlowFoldDisk::Syncs::None;

        StoreError error;
        const LogFold folded = container->foldLog(until(c.budget), &error);
        EXPECT_EQ(folded, c.folded) << error.description.toStdString();
        EXPECT_TRUE(error.description.contains(QString::fromLatin1(c.said)))
            << error.description.toStdString();
        if (c.inTheWay != InTheWay::SlowDisk)
            EXPECT_FALSE(error.description.contains(QStringLiteral("while it copied")))
                << "said to have copied: " << error.description.toStdString();
        EXPECT_EQ(container->dataFileAlone(), c.alone);
        EXPECT_EQ(notes(view()).size(), size_t(kNotes + 1)) << "what was not folded was lost";
        EXPECT_EQ(velmora::test::integrityOf(path()).toStdString(), "ok") << "the data file with its log";
        const QString alone = velmora::test::copyDataFileAlone(path(), folder.path());
        if (c.alone != DataFileAlone::NeedsItsLog)
            EXPECT_EQ(velmora::test::integrityOf(alone).toStdString(), "ok")
                << "the data file alone is damaged";
        if (c.alone == DataFileAlone::Whole)
            EXPECT_EQ(velmora::test::rowsInFile(alone, "Note"), kNotes + 1)
                << "said to hold everything, the data file alone lacks some";
        if (c.alone == DataFileAlone::Behind)
            EXPECT_LT(velmora::test::rowsInFile(alone, "Note"), kNotes + 1)
                << "folded past what the reader still reads";
        // Once the fold has stopped (one in a sync stops as it returns).
        SlowFoldDisk::slowSyncsOf = SlowFoldDisk::Syncs::None;
        velmora::foundation::waitForWorkersForTesting();
        if (c.inTheWay == InTheWay::SlowDisk) {
            EXPECT_GT(SlowFoldDisk::writes.load(), 0) << "the fold never copied";
            EXPECT_LE(SlowFoldDisk::writes.load(), kPagesWithinTheBudget)
                << "the fold copied on past its time";
        }
        SlowFoldDisk::slowWrites = false;

        sqlite3_close(reader);
        writer.reset();
        if (folded != LogFold::Whole)
            EXPECT_EQ(container->foldLog(until(60000ms), &error), LogFold::Whole)
                << error.description.toStdString();
        EXPECT_EQ(container->dataFileAlone(), DataFileAlone::Whole);
        const QString whole = velmora::test::copyDataFileAlone(path(), folder.path());
        EXPECT_EQ(velmora::test::integrityOf(whole).toStdString(), "ok");
        EXPECT_EQ(velmora::test::rowsInFile(whole, "Note"), kNotes + 1)
            << "the data file alone lacks what was committed";
        EXPECT_EQ(velmora::test::logSize(path()), 0);
    }
}

// A reader of another program holds a snapshot from before a long commit (a backup, a sync tool, the
// sqlite3 shell inside a transaction): the fold that commit asks for cannot fold the log past it. Once the
// reader lets go, the log is folded again soon, with no commit to ask for it: within moments the data file
// alone holds everything and the log is a few megabytes again.
TEST_F(StoreTest, ALongLogThatAReaderKeptFromBeingFoldedIsFoldedSoonAfterItLetsGo)
{
    note(view(), QStringLiteral("first"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &reader), SQLITE_OK);
    const auto closed = qScopeGuard([&reader] { sqlite3_close(reader); });
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM Note", nullptr, nullptr, nullptr), SQLITE_OK);
    note(view(), QStringLiteral("a long note ").repeated(6 * 1024 * 1024 / 12));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    // The fold the commit asked for, on a worker: the reader is in its way.
    velmora::foundation::waitForWorkersForTesting();
    ASSERT_GT(velmora::test::logSize(path()), 4 << 20) << "folded past the reader";

    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(runUntil([this] { return velmora::test::logSize(path()) <= 4 << 20; }))
        << "the log stayed at " << velmora::test::logSize(path()) << " bytes after the reader let go";
    velmora::foundation::waitForWorkersForTesting();
    QTemporaryDir folder;
    EXPECT_EQ(velmora::test::rowsInFile(velmora::test::copyDataFileAlone(path(), folder.path()), "Note"), 2)
        << "the data file alone lacks the long note";
    EXPECT_EQ(container->dataFileAlone(), DataFileAlone::Whole);
}

// A reader's snapshot stops a fold partway (another program's read, a backup, the sqlite3 shell in a
// transaction): SQLite's checkpoint then copies the pages changed only before that snapshot and leaves
// those changed before and after it, returning without error. A folder and a tag saved together, then a
// second tag after the reader began: the data file alone gets the folder's page and not the tags', a state
// that never was. Whether the fold is waited for (the end's) or asked for in the background (the start's,
// a long commit's), the data file alone is then said to need its log; once a fold gets through the whole
// log it holds everything. What is said of the data file alone is what a copy of it holds.
TEST_F(StoreTest, AFoldAReadersSnapshotStopsPartwayLeavesTheDataFileNeedingItsLog)
{
    using namespace std::chrono_literals;
    enum class Kind { Waited, Background };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[]
        = { { "the end's fold", Kind::Waited }, { "a fold in the background", Kind::Background } };
    // (folders, tags) of every state committed: before the first save, after it, after the second.
    const std::vector<std::pair<qint64, qint64>> committed { { 0, 0 }, { 1, 1 }, { 1, 2 } };
    QTemporaryDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openAnew();
        ASSERT_EQ(container->dataFileAlone(), DataFileAlone::Whole) << "a new store, its log empty";
        view().insertNewObject(QStringLiteral("Folder")).setText(F::name, QStringLiteral("saved together"));
        view().insertNewObject(QStringLiteral("Tag")).setText(0, QStringLiteral("saved together"));
        ASSERT_TRUE(saveAndWait(view()).isWritten());
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &reader), SQLITE_OK);
        const auto closed = qScopeGuard([&reader] { sqlite3_close(reader); });
        ASSERT_EQ(
            sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM Tag", nullptr, nullptr, nullptr), SQLITE_OK);
        view().insertNewObject(QStringLiteral("Tag")).setText(0, QStringLiteral("after the reader began"));
        ASSERT_TRUE(saveAndWait(view()).isWritten());

        if (c.kind == Kind::Waited) {
            StoreError error;
            // Its time long enough to begin on a busy machine.
            EXPECT_EQ(container->foldLog(std::chrono::steady_clock::now() + 2s, &error), LogFold::Held)
                << error.description.toStdString();
        } else {
            container->foldLogInBackground();
            velmora::foundation::waitForWorkersForTesting();
        }
        const DataFileAlone said = container->dataFileAlone();
        const QString alone = velmora::test::copyDataFileAlone(path(), folder.path());
        const std::pair<qint64, qint64> held { velmora::test::rowsInFile(alone, "Folder"),
            velmora::test::rowsInFile(alone, "Tag") };
        EXPECT_EQ(said, DataFileAlone::NeedsItsLog)
            << "said " << int(said) << " (0 whole, 1 behind, 3 unknown) of a data file alone holding "
            << held.first << " folders and " << held.second << " tags";
        if (said == DataFileAlone::Whole || said == DataFileAlone::Behind) {
            EXPECT_EQ(velmora::test::integrityOf(alone).toStdString(), "ok");
            EXPECT_TRUE(std::find(committed.begin(), committed.end(), held) != committed.end())
                << "said to be whole, the data file alone holds " << held.first << " folders and "
                << held.second << " tags, a state never committed";
        }
        EXPECT_EQ(velmora::test::integrityOf(path()).toStdString(), "ok") << "the data file with its log";

        ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        StoreError error;
        EXPECT_EQ(container->foldLog(std::chrono::steady_clock::now() + 60s, &error), LogFold::Whole)
            << error.description.toStdString();
        EXPECT_EQ(container->dataFileAlone(), DataFileAlone::Whole);
        const QString whole = velmora::test::copyDataFileAlone(path(), folder.path());
        EXPECT_EQ(velmora::test::integrityOf(whole).toStdString(), "ok");
        EXPECT_EQ(velmora::test::rowsInFile(whole, "Folder"), 1);
        EXPECT_EQ(velmora::test::rowsInFile(whole, "Tag"), 2);
    }
}

// The end's fold meets another program that reads an older snapshot for a moment: it tries again within
// its time rather than give up at once, and leaves the data file alone holding everything.
TEST_F(StoreTest, AFoldTriesAgainWithinItsTimeWhileAnotherProgramReadsForAMoment)
{
    using namespace std::chrono_literals;
    note(view(), QStringLiteral("first"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM Note", nullptr, nullptr, nullptr), SQLITE_OK);
    note(view(), QStringLiteral("last"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    // Stands for that program's read, which lasts a moment.
    std::thread otherProgram([reader] {
        std::this_thread::sleep_for(300ms);
        sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(reader);
    });
    StoreError error;
    const LogFold folded = container->foldLog(std::chrono::steady_clock::now() + 30s, &error);
    otherProgram.join();
    EXPECT_EQ(folded, LogFold::Whole) << error.description.toStdString();
    QTemporaryDir folder;
    EXPECT_EQ(velmora::test::rowsInFile(velmora::test::copyDataFileAlone(path(), folder.path()), "Note"), 2);
    EXPECT_EQ(velmora::test::logSize(path()), 0);
}

// Another program may open the store at any moment: a backup, the sqlite3 shell, a second start of the
// program. It learns that the store is in use from this process's locks on the log's index; should it
// find none, it takes itself for the first, rebuilds the index under this process, and this process's
// mapping of it faults. Every fold keeps those locks: the start's, the one a long commit asks for while
// another program reads the store over and over, and the end's, during and after; and this process goes
// on with everything stored.
TEST_F(StoreTest, AnotherProgramOpeningTheStoreFindsItInUseWhileAndAfterEveryFold)
{
    using namespace std::chrono_literals;
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (shell.isEmpty())
        GTEST_SKIP() << "no sqlite3 shell (Debian's sqlite3) to stand for another program";
    static QString index;
    index = path() + QStringLiteral("-shm");
    const auto ownsIndex = [] { return velmora::test::holdsLockOn(::getpid(), index); };
    const auto countedByAnotherProgram = [&] {
        QProcess other;
        other.start(shell, { path(), QStringLiteral("SELECT count(*) FROM Note") });
        if (!other.waitForFinished(30000) || other.exitStatus() != QProcess::NormalExit
            || other.exitCode() != 0)
            return QStringLiteral("failed: ") + QString::fromUtf8(other.readAllStandardError());
        return QString::fromUtf8(other.readAllStandardOutput()).trimmed();
    };
    note(view(), QStringLiteral("first"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    ASSERT_TRUE(ownsIndex()) << "no lock on the log's index once the store is open";

    container->foldLogInBackground();
    velmora::foundation::waitForWorkersForTesting();
    EXPECT_TRUE(ownsIndex()) << "the start's fold let go of the lock on the log's index";
    EXPECT_EQ(countedByAnotherProgram(), QStringLiteral("1"));

    // Another program reads the store over and over while a long note is written and its commit has the
    // log folded.
    QTemporaryDir flags;
    const QString stop = flags.filePath(QStringLiteral("stop"));
    QProcess readings;
    readings.start(QStringLiteral("sh"),
        { QStringLiteral("-c"),
            QStringLiteral("n=0; while [ ! -e \"$3\" ]; do \"$1\" \"$2\" 'SELECT count(*) FROM Note' "
                           ">/dev/null || exit 1; "
                           "n=$((n+1)); done; echo $n"),
            QStringLiteral("sh"), shell, path(), stop });
    ASSERT_TRUE(readings.waitForStarted(30000));
    const QString longTitle = QStringLiteral("a long note ").repeated(6 * 1024 * 1024 / 12);
    auto background = container->newBackgroundContext();
    const auto saved = std::make_shared<std::atomic<bool>>(false);
    background->perform([this, raw = background.get(), saved, longTitle] {
        note(*raw, longTitle);
        *saved = raw->save().isWritten();
    });
    ASSERT_TRUE(runUntil([saved] { return saved->load(); }));
    velmora::foundation::waitForWorkersForTesting();
    QFile(stop).open(QIODevice::WriteOnly);
    ASSERT_TRUE(readings.waitForFinished(60000));
    EXPECT_EQ(readings.exitCode(), 0)
        << "the other program could not read the store: " << readings.readAllStandardError().toStdString();
    EXPECT_GT(readings.readAllStandardOutput().trimmed().toInt(), 0) << "the other program never read";
    EXPECT_TRUE(ownsIndex()) << "the fold a long commit asked for let go of the lock on the log's index";
    EXPECT_EQ(notes(view()).size(), 2u);
    EXPECT_EQ(countedByAnotherProgram(), QStringLiteral("2"));

    // The end's: looked at as it writes its first page.
    static std::atomic<int> ownedWhileFolding;
    ownedWhileFolding = -1;
    PersistentContainer::setFileWriteHookForTesting([] {
        int unknown = -1;
        ownedWhileFolding.compare_exchange_strong(
            unknown, velmora::test::holdsLockOn(::getpid(), index) ? 1 : 0);
    });
    note(view(), QStringLiteral("last"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    ownedWhileFolding = -1;
    StoreError error;
    EXPECT_EQ(container->foldLog(std::chrono::steady_clock::now() + 60s, &error), LogFold::Whole)
        << error.description.toStdString();
    PersistentContainer::setFileWriteHookForTesting(nullptr);
    EXPECT_EQ(ownedWhileFolding.load(), 1) << "-1: the end's fold wrote nothing; 0: it let go of the lock";
    EXPECT_TRUE(ownsIndex()) << "the end's fold let go of the lock on the log's index";
    EXPECT_EQ(countedByAnotherProgram(), QStringLiteral("3"));
    note(view(), QStringLiteral("after"));
    EXPECT_TRUE(saveAndWait(view()).isWritten());
    EXPECT_EQ(countedByAnotherProgram(), QStringLiteral("4"));
}

// The main thread never copies the log into the data file. A commit of the view context that leaves the
// log long (here, behind a long log a run before left) has it folded on a worker; the save itself
// writes its own few pages only.
TEST_F(StoreTest, ACommitThatLeavesTheLogLongHasItFoldedOffTheCommittingThread)
{
    container.reset();
    {
        // The run before: a long note, left in the log.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        const QByteArray sql = "PRAGMA wal_autocheckpoint = 0; INSERT INTO Note (title) VALUES ('"
            + QByteArray("a long note ").repeated(6 * 1024 * 1024 / 12) + "')";
        ASSERT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    ASSERT_GT(velmora::test::logSize(path()), 6 << 20);
    open();
    static std::atomic<int> mainThreadWrites;
    mainThreadWrites = 0;
    PersistentContainer::setFileWriteHookForTesting([] {
        if (velmora::foundation::isOnMainThread())
            ++mainThreadWrites;
    });
    note(view(), QStringLiteral("short"));
    const bool written = saveAndWait(view()).isWritten();
    PersistentContainer::setFileWriteHookForTesting(nullptr);
    ASSERT_TRUE(written);
    EXPECT_LT(mainThreadWrites.load(), 50) << "the save on the main thread folded the log";
    velmora::foundation::waitForWorkersForTesting();
    EXPECT_EQ(velmora::test::logSize(path()), 0) << "the fold the commit asked for left the log";
    QTemporaryDir folder;
    EXPECT_EQ(velmora::test::rowsInFile(velmora::test::copyDataFileAlone(path(), folder.path()), "Note"), 2);
}

// The end folds on the main thread: a write of ours that outlasts the fold's time (an answer stored on a
// slow disk) keeps the log for the next fold rather than hold the main thread.
TEST_F(StoreTest, AFoldDoesNotWaitPastItsTimeForAWriteOfOurs)
{
    using namespace std::chrono_literals;
    note(view(), QStringLiteral("to fold"));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    HeldWrites writes(*container);
    auto background = container->newBackgroundContext();
    background->perform([this, raw = background.get()] {
        note(*raw, QStringLiteral("held"));
        raw->save();
    });
    ASSERT_TRUE(writes.waitUntilHeld());
    // On a thread of its own: a fold that waited for the write would hold the test until it ends.
    StoreError error;
    auto folding = std::async(std::launch::async,
        [this, &error] { return container->foldLog(std::chrono::steady_clock::now() + 2s, &error); });
    const bool returned = folding.wait_for(30s) == std::future_status::ready;
    writes.release();
    ASSERT_TRUE(returned) << "the fold waited for our writer";
    EXPECT_EQ(folding.get(), LogFold::Held) << error.description.toStdString();
    velmora::foundation::waitForWorkersForTesting();
}

namespace {
// The first thread to write a store file once armed is held at that write until released; the others
// write on.
struct HeldFoldWrite {
    static inline std::atomic<bool> armed { false };
    static inline std::atomic<bool> released { false };
    static inline std::atomic<bool> held { false };
    static inline std::mutex mutex;
    static inline std::optional<std::thread::id> holder;

    static void atWrite()
    {
        if (!armed)
            return;
        {
            std::lock_guard lock(mutex);
            if (!holder)
                holder = std::this_thread::get_id();
            if (*holder != std::this_thread::get_id())
                return;
        }
        held = true;
        while (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};
} // namespace

// The start folds what a run before left in the log while the user goes on: the answer stored meanwhile
// does not wait for that fold, however long a slow disk makes it.
TEST_F(StoreTest, ASaveDoesNotWaitForTheStartsFoldOfTheLog)
{
    for (int i = 0; i < 200; ++i)
        note(view(), QStringLiteral("note %1 ").arg(i).repeated(100));
    ASSERT_TRUE(saveAndWait(view()).isWritten());
    HeldFoldWrite::released = false;
    HeldFoldWrite::held = false;
    HeldFoldWrite::holder.reset();
    HeldFoldWrite::armed = true;
    const auto released = qScopeGuard([] {
        HeldFoldWrite::armed = false;
        HeldFoldWrite::released = true;
        velmora::foundation::waitForWorkersForTesting();
        PersistentContainer::setFileWriteHookForTesting(nullptr);
    });
    PersistentContainer::setFileWriteHookForTesting(&HeldFoldWrite::atWrite);
    container->foldLogInBackground();
    ASSERT_TRUE(runUntil([] { return HeldFoldWrite::held.load(); })) << "the fold never wrote";

    const auto saved = std::make_shared<std::atomic<bool>>(false);
    auto background = container->newBackgroundContext();
    background->perform([this, raw = background.get(), saved] {
        note(*raw, QStringLiteral("the answer"));
        *saved = raw->save().isWritten();
    });
    EXPECT_TRUE(runUntil([saved] { return saved->load(); })) << "the save waited for the fold";
    EXPECT_FALSE(HeldFoldWrite::released) << "the fold still copies";
}
