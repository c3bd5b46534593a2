/*
 * Checks how a chat's messages become list rows and how those rows get their text documents.
 * Exchanges saved through the shared view context and messages fed by hand into a fake live source
 * meet in a session model, whose rows are flattened into short strings and compared with the
 * expected list. Where a test changes the data afterwards, the changed model is often also
 * compared with one opened afresh on the same session, and signal spies check that the change came
 * as small differences. The document cache is driven without a model: each call for a document
 * stands for one paint, and its counters tell appends from rebuilds.
 */
#include "Platform/Widgets/Markdown/MarkdownDocument.h"
#include "Velmora/MainWindow/MessageList/ChatMessagesModel.h"
#include "Velmora/MainWindow/MessageList/MessageDocumentCache.h"
#include "Velmora/MainWindow/MessageList/SessionMessagesModel.h"

#include "tests/Velmora/MainWindow/MessageList/FakeLiveMessages.h"
#include "tests/Velmora/MainWindow/MessageList/ListDriver.h"
#include "tests/support/HeldStoreWrite.h"
#include "tests/support/LargeAllocations.h"
#include "tests/support/StoreSaves.h"
#include "tests/support/StoredExchanges.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QSignalSpy>
#include <QTextBlock>

#include <optional>

using namespace velmora;
using namespace velmora::messagelist;
using velmora::test::FakeLiveMessages;

namespace {

// One bubble as the test reads it: "U:" or "A:" (and "*" while streaming), then the text.
QStringList bubbles(const QAbstractItemModel& model)
{
    // Rows are read through the model's roles, as a view would read them, so a wrong role answer
    // shows up as a wrong string. A streaming answer "par" reads "A:*par"; one that came through
    // agent x reads "A:[via x]" and then its text.
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        QString line = index.data(IsUserRole).toBool() ? QStringLiteral("U:") : QStringLiteral("A:");
        if (index.data(IsStreamingRole).toBool())
            line += QLatin1Char('*');
        // Whether there is an agent is asked apart from its name, because an agent with an empty
        // name still counts and reads "[via ]".
        if (index.data(HasViaAgentRole).toBool())
            line += QStringLiteral("[via ") + index.data(ViaAgentRole).toString() + QStringLiteral("]");
        out << line + index.data(TextRole).toString();
    }
    return out;
}

// Gives each test a fresh shared container. The members are constructed before SetUp and destroyed
// after TearDown, so both resets run while the temporary home exists; a reset moved into a
// member's constructor would lose that order.
class SessionMessagesTest : public ::testing::Test {
protected:
    void SetUp() override { storage::resetSharedPersistenceForTesting(); }
    void TearDown() override { storage::resetSharedPersistenceForTesting(); }

    // Looked up on each call and not kept, because a test may reset the shared container midway;
    // the next call then gives the new container's context.
    store::Context& view() { return storage::sharedPersistentContainer().viewContext(); }

    // Also replaces the fixture's conversation, so the store helpers called afterwards attach
    // their exchanges to the newest one. Tests that loop over cases call this once per case and
    // thereby get a session without rows from the case before.
    storage::GPTSession makeSession()
    {
        bot = storage::GPTConversation::insert(view());
        bot.setUuid_(QUuid::createUuid());
        bot.setName_(QStringLiteral("bot"));
        auto session = storage::GPTSession::create(QStringLiteral("s"), bot, view());
        view().save();
        return session;
    }
    // A missing text (nullopt) and a blank one are different inputs here, and both are tested.
    // With save set to false the exchange stays a pending change of the view context, which stands
    // for a write that did not succeed.
    void store(const storage::GPTSession& session, const std::optional<QString>& prompt,
        const std::optional<QString>& response, bool save = true,
        const std::optional<QString>& failure = std::nullopt)
    {
        auto exchange = storage::GPTAnswer::insert(view());
        exchange.setPrompt_(prompt);
        exchange.setResponse_(response);
        exchange.setFailure_(failure);
        exchange.setTimestamp_(store::Timestamp::now());
        exchange.setBelongsTo(bot);
        exchange.setSession(session);
        if (save)
            view().save();
    }

    // Does not save, so a caller can put many exchanges into one save. The handle is returned for
    // tests that later edit, move or delete the exchange.
    storage::GPTAnswer storeAt(
        const storage::GPTSession& session, const QString& prompt, const QString& response, qint64 second)
    {
        auto exchange = storage::GPTAnswer::insert(view());
        exchange.setPrompt_(prompt);
        exchange.setResponse_(response);
        // The date is scaled by a million: second 15 becomes 15'000'000 and falls between
        // exchanges made with 10 and 20. Fixed dates make the order independent of how fast the
        // test runs.
        exchange.setTimestamp_(store::Timestamp(second * 1'000'000));
        exchange.setBelongsTo(bot);
        exchange.setSession(session);
        return exchange;
    }

    // Runs the event loop until `done`, with a limit for a loaded machine.
    static bool waitUntil(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        // The condition is tested before the clock and before events are processed, so one that
        // already holds returns at once and leaves queued events untouched. On a timeout the
        // result is false, and the caller's assertion fails instead of the test hanging.
        while (!done()) {
            if (timer.elapsed() > 30000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // What a list opened now shows once it has read everything.
    QStringList shownWhenOpenedAfresh(const storage::GPTSession& session)
    {
        // An empty live source leaves the stored rows alone, which makes the result a reference
        // for a model that reached the same state step by step.
        FakeLiveMessages live;
        SessionMessagesModel fresh(session, &live);
        // The older part of a long session arrives through the event loop, so reading the rows
        // earlier would miss it. EXPECT is used because ASSERT returns without a value and cannot
        // stand in a function that returns one; after a timeout the partial list is returned.
        EXPECT_TRUE(waitUntil([&] { return !fresh.isLoading(); }));
        return bubbles(fresh);
    }

    // Declared before the conversation handle, hence destroyed after it.
    test::TempHome home;
    storage::GPTConversation bot;
};

} // namespace

TEST_F(SessionMessagesTest, StoredRowsAndTheLiveTailFollowTheirRules)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::optional<QString>, std::optional<QString>>> stored;
        // Left empty by the cases that have stored rows alone; calling an empty std::function
        // throws, so the loop tests it first.
        std::function<void(FakeLiveMessages&)> live;
        QStringList expected;
    };
    // Stands for a text that was never set, as opposed to one that is set but blank.
    const std::optional<QString> none;
    const Case cases[] = {
        { "blank prompt shows the answer only", { { QStringLiteral(" \n"), QStringLiteral("a1") } }, {},
            { QStringLiteral("A:a1") } },
        { "missing response shows the prompt only", { { QStringLiteral("p1"), none } }, {},
            { QStringLiteral("U:p1") } },
        { "both blank show nothing", { { none, QStringLiteral("\t") } }, {}, {} },
        { "texts are handed over untrimmed", { { QStringLiteral("  p \n"), QStringLiteral("\na ") } }, {},
            { QStringLiteral("U:  p \n"), QStringLiteral("A:\na ") } },
        { "tail with its prompt", { { QStringLiteral("p1"), QStringLiteral("a1") } },
            [](FakeLiveMessages& m) {
                // Neither message is marked stored. The streaming answer makes the tail, and the
                // user message right before it comes along as its prompt, below the stored pair.
                m.user(QStringLiteral("p2"));
                m.answer(QStringLiteral("par"), true);
            },
            { QStringLiteral("U:p1"), QStringLiteral("A:a1"), QStringLiteral("U:p2"),
                QStringLiteral("A:*par") } },
        { "a streaming answer first has no prompt", {},
            [](FakeLiveMessages& m) { m.answer(QStringLiteral("x"), true); }, { QStringLiteral("A:*x") } },
        { "a regenerate follows an answer: no prompt", {},
            [](FakeLiveMessages& m) {
                // The first two messages are marked stored, so the tail leaves them to the store,
                // which has no row for them in this case. The new answer directly follows another
                // answer and not a user message, so it is shown without a prompt.
                m.user(QStringLiteral("q"), true);
                m.answer(QStringLiteral("old"), false, {}, true);
                m.answer(QStringLiteral("new"), true);
            },
            { QStringLiteral("A:*new") } },
        { "a streaming user message is passed over", {},
            [](FakeLiveMessages& m) {
                m.user(QStringLiteral("q"));
                m.answer(QStringLiteral("a"), true);
                // Appended last on purpose: the search for the tail must step over a user message
                // that claims to stream and still find the answer before it, with its prompt.
                m.append({ QUuid::createUuid(), true, QStringLiteral("odd"), true, {}, false });
            },
            { QStringLiteral("U:q"), QStringLiteral("A:*a") } },
        { "only the newest streaming answer is the tail", {},
            [](FakeLiveMessages& m) {
                // Two answers stream at once here. The later one is taken, and the agent's earlier
                // one gets no row although it has not ended.
                m.answer(QStringLiteral("agent"), true, QStringLiteral("other"));
                m.user(QStringLiteral("q"));
                m.answer(QStringLiteral("mine"), true);
            },
            { QStringLiteral("U:q"), QStringLiteral("A:*mine") } },
        { "an empty streaming answer is the caret alone", {},
            [](FakeLiveMessages& m) {
                m.user(QStringLiteral("q"));
                m.answer(QString(), true);
            },
            { QStringLiteral("U:q"), QStringLiteral("A:*") } },
        { "an answer that ended unstored stays below the stored rows",
            { { QStringLiteral("p1"), QStringLiteral("a1") } },
            [](FakeLiveMessages& m) {
                // This pair exists twice, as a stored exchange and as live messages marked stored,
                // and must appear once. The error after it is neither streaming nor stored, so it
                // stays as the tail; it follows an answer and has no prompt.
                m.user(QStringLiteral("p1"), true);
                m.answer(QStringLiteral("a1"), false, {}, true);
                m.answer(QStringLiteral("Error(via x): down"), false, QStringLiteral("x"));
            },
            { QStringLiteral("U:p1"), QStringLiteral("A:a1"),
                QStringLiteral("A:[via x]Error(via x): down") } },
        { "a prompt still without an answer is not kept", {},
            [](FakeLiveMessages& m) { m.user(QStringLiteral("waiting")); }, {} },
        { "nothing at all", {}, {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The container is not reset between cases; a session of its own is what keeps the rows of
        // one case out of the next.
        const auto session = makeSession();
        for (const auto& [p, r] : c.stored)
            store(session, p, r);
        FakeLiveMessages live;
        if (c.live)
            c.live(live);
        SessionMessagesModel model(session, &live);
        // Follows the model's signals from here on and aborts the run if they contradict its row
        // counts or indexes, which a comparison of the final rows alone would not notice.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        EXPECT_EQ(bubbles(model), c.expected);
    }
}

TEST_F(
    SessionMessagesTest, AStoredAnswerMovesFromTheTailToTheStoredRowsAndAnUnstoredOneStaysUntilTheNextRequest)
{
    const auto session = makeSession();
    store(session, QStringLiteral("p1"), QStringLiteral("a1"));
    FakeLiveMessages live;
    // Built before the live messages arrive, so what follows reaches it as changes and not as its
    // initial state.
    SessionMessagesModel model(session, &live);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

    const QUuid prompt = live.user(QStringLiteral("p2"));
    const QUuid answer = live.answer(QString(), true);
    // These two spies start after the tail's prompt and answer are in place; the insertion of
    // those rows would otherwise be counted against the deltas.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    for (const char* delta : { "Hel", "lo" })
        live.appendText(answer, QString::fromLatin1(delta));
    EXPECT_EQ(inserted.count(), 0) << "a delta touches the tail row alone";
    ASSERT_EQ(changed.count(), 2);
    // The stored pair has rows 0 and 1 and the live prompt row 2, which puts the growing answer in
    // row 3.
    EXPECT_EQ(changed.last().at(0).toModelIndex().row(), 3);
    EXPECT_EQ(bubbles(model).last(), QStringLiteral("A:*Hello"));

    // Stored: the store's save brings the stored rows, the live ones are marked stored.
    live.update(answer, [](auto& m) { m.streaming = false; });
    // The save comes before the two marks, so for a moment the exchange is both stored and live.
    // The rows are compared after the second mark, when it must be there once.
    store(session, QStringLiteral("p2"), QStringLiteral("Hello"));
    live.update(prompt, [](auto& m) { m.stored = true; });
    live.update(answer, [](auto& m) { m.stored = true; });
    EXPECT_EQ(bubbles(model),
        QStringList({ QStringLiteral("U:p1"), QStringLiteral("A:a1"), QStringLiteral("U:p2"),
            QStringLiteral("A:Hello") }));

    // An agent run's answer is never stored: it stays after its stream ends...
    const QUuid agent = live.answer(QStringLiteral("via answer"), true, QStringLiteral("Other"));
    live.update(agent, [](auto& m) { m.streaming = false; });
    EXPECT_EQ(bubbles(model).last(), QStringLiteral("A:[via Other]via answer"));
    // ...until the next request starts.
    live.user(QStringLiteral("p3"));
    live.answer(QString(), true);
    // The first four rows are the two stored exchanges. What follows is the new prompt and its
    // empty streaming answer; the agent's answer has left the tail.
    EXPECT_EQ(bubbles(model).mid(4), QStringList({ QStringLiteral("U:p3"), QStringLiteral("A:*") }));
    EXPECT_EQ(resets.count(), 0) << "every change is applied as a difference";
}

TEST_F(SessionMessagesTest, AnAnswerThatDidNotCompleteSaysWhyAndOneAFullDiskKeptBackStaysInView)
{
    // The save that writes the kept exchange runs at once, or follows a worker's write (and gives the
    // exchange its key before it writes it).
    for (const bool follows : { false, true }) {
        SCOPED_TRACE(follows ? "the next save follows a worker's write" : "the next save runs at once");
        const auto session = makeSession();
        // A failure next to a partial answer gets a row of its own, so this exchange makes three
        // bubbles. The next one has an empty response, and its failure is the sole answer row: two
        // bubbles, five in total.
        store(session, QStringLiteral("p1"), QStringLiteral("half an ans"), true, QStringLiteral("cut off"));
        store(session, QStringLiteral("p2"), QString(), true, QStringLiteral("Error: refused"));
        FakeLiveMessages live;
        SessionMessagesModel model(session, &live);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        const QStringList stored { QStringLiteral("U:p1"), QStringLiteral("A:half an ans"),
            QStringLiteral("A:cut off"), QStringLiteral("U:p2"), QStringLiteral("A:Error: refused") };
        EXPECT_EQ(bubbles(model), stored);

        // The store could not write the next exchange: no save announces it, yet it is the chat's.
        const QUuid prompt = live.user(QStringLiteral("p3"));
        const QUuid answer = live.answer(QStringLiteral("a3"), true);
        live.update(answer, [](auto& m) { m.streaming = false; });
        // Unsaved, so no save tells the model about it. Once the live messages are marked stored
        // the tail lets go of them, and the bubbles survive just if the model also finds the
        // pending exchange in the context.
        store(session, QStringLiteral("p3"), QStringLiteral("a3"), false);
        live.update(prompt, [](auto& m) { m.stored = true; });
        live.update(answer, [](auto& m) { m.stored = true; });
        const QStringList kept = stored + QStringList({ QStringLiteral("U:p3"), QStringLiteral("A:a3") });
        EXPECT_EQ(bubbles(model), kept);

        // The next save that works writes it under its lasting id: still one exchange, in its place, the
        // same bubbles; then the next exchange after it.
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        // Optional for two reasons: the write is held in one of the two variants, and it must be
        // let go before the wait below, not at the end of the scope.
        std::optional<test::HeldStoreWrite> held;
        if (follows) {
            held.emplace(storage::sharedPersistentContainer());
            // Without this the save below could run before the worker has its write open, and the
            // variant would test the same path as the other one.
            ASSERT_TRUE(held->waitUntilHeld());
        }
        // This save carries two exchanges, the one left pending above and the new one.
        store(session, QStringLiteral("p4"), QStringLiteral("a4"));
        // Does nothing in the variant that holds no write. In the other the save is waiting behind
        // the held write, so this has to come before the wait.
        held.reset();
        const QStringList all = kept + QStringList({ QStringLiteral("U:p4"), QStringLiteral("A:a4") });
        // The written state and the rows may arrive in either order, so both are awaited. The
        // count is tested with >= so that a doubled exchange ends the wait and fails in the
        // comparison below, where the rows are printed.
        ASSERT_TRUE(waitUntil([&] { return !view().hasChanges() && bubbles(model).size() >= all.size(); }));
        EXPECT_EQ(bubbles(model), all);
        EXPECT_EQ(removed.count(), 0) << "the kept exchange's bubbles stay as they are";
        // The two bubbles of the new exchange come in one insertion. A kept exchange taken out and
        // put back under its lasting id would show as a removal and a second insertion.
        EXPECT_EQ(inserted.count(), 1) << "only the new exchange comes in";
        EXPECT_EQ(bubbles(model), shownWhenOpenedAfresh(session));
    }
}

// The list shows an exchange by the key its save gave it at once, following a worker's write; another
// writer of the file takes that key before the save runs. The exchange is written under a new key and
// still shown once, in its place.
TEST_F(SessionMessagesTest, AnExchangeWhoseKeyAnotherWriterTookIsShownOnce)
{
    const auto session = makeSession();
    store(session, QStringLiteral("p1"), QStringLiteral("a1"));
    FakeLiveMessages live;
    SessionMessagesModel model(session, &live);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

    std::optional<test::HeldStoreWrite> held;
    held.emplace(storage::sharedPersistentContainer());
    // The save below must find the write already held; that is what makes it give the exchange a
    // key ahead of writing it.
    ASSERT_TRUE(held->waitUntilHeld());
    // The prompt is marked stored from the start and the answer after the save, so by the
    // comparison both have left the tail and the rows come from the stored side.
    live.user(QStringLiteral("p2"), true);
    const QUuid answer = live.answer(QStringLiteral("a2"));
    store(session, QStringLiteral("p2"), QStringLiteral("a2"));
    live.update(answer, [](auto& m) { m.stored = true; });
    const QStringList shown { QStringLiteral("U:p1"), QStringLiteral("A:a1"), QStringLiteral("U:p2"),
        QStringLiteral("A:a2") };
    // Compared while the worker's write is still held, so the exchange is shown under the key it
    // was promised and not yet written.
    EXPECT_EQ(bubbles(model), shown);

    held->release();
    // The insert happens after the release, since the file is held until then, and before the
    // event loop runs again. It names no session and has no conversation, so the foreign row takes
    // a key without belonging to this list.
    const QString taken = test::writeAsAnotherWriter(storage::storeFilePath(),
        "INSERT INTO GPTAnswer (prompt_, response_, belongsTo) VALUES ('theirs', 'x', NULL)");
    // The helper returns the error text, so an empty string means the foreign row went in; without
    // that row the rest would pass without testing anything.
    ASSERT_TRUE(taken.isEmpty()) << taken.toStdString();
    held.reset();
    // The context has no changes left once the exchange is written, here under another key than
    // the one the model first saw. The old key must not remain as a second pair of bubbles.
    ASSERT_TRUE(waitUntil([&] { return !view().hasChanges(); }));
    EXPECT_EQ(bubbles(model), shown);
    EXPECT_EQ(bubbles(model), shownWhenOpenedAfresh(session));
}

TEST_F(SessionMessagesTest, ALongAnswerIsNeverCopiedWhenTheListIsBuiltAgain)
{
    // Without the allocation hooks the count would prove nothing, so the test is reported as
    // skipped and not as passed.
    if (!test::LargeAllocations::available())
        GTEST_SKIP() << "counting copies needs AddressSanitizer's allocation hooks";
    // Streamed in lines, so it ends with a line break: a trim of it would be a copy of all of it.
    const QString answerText = QStringLiteral("A line of the answer.\n").repeated(100000);
    const auto session = makeSession();
    store(session, QStringLiteral("p1"), QStringLiteral("a1"));
    FakeLiveMessages live;
    SessionMessagesModel model(session, &live);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Short and long text are kept apart: the prompt and the stored pair are tiny, so a large
    // block during a step can come from the answer alone.
    const QUuid prompt = live.user(QStringLiteral("p2"));
    const QUuid answer = live.answer(answerText, true);
    // Filled by the third step and read by the fourth, so the steps depend on their order and
    // cannot be run singly.
    QString storedId;

    // Each step of an answer's end makes the list read its live messages again.
    struct Step {
        const char* name;
        std::function<void()> run;
        int rows; // once the step has reached the list
    };
    const Step steps[] = {
        { "it stops streaming", [&] { live.update(answer, [](auto& m) { m.streaming = false; }); }, 4 },
        { "its session is saved",
            [&] {
                // The save names the session and no exchange, so the rows stay at four: the stored
                // pair, the live prompt and the live answer.
                session.setTitle_(QStringLiteral("renamed"));
                view().save();
            },
            4 },
        // As a long answer is stored: by the store's writer, merged into the view context.
        { "its exchange is stored",
            [&] {
                auto background = storage::sharedPersistentContainer().newBackgroundContext();
                background->performAndWait([&] {
                    // The session is looked up again by its id and the conversation is taken from
                    // that copy, so the new exchange is linked to objects of the background
                    // context and not to those of the view context.
                    const storage::GPTSession into(background->existingObject(session.objectID()));
                    auto exchange = storage::GPTAnswer::insert(*background);
                    exchange.setPrompt_(QStringLiteral("p2"));
                    exchange.setResponse_(answerText);
                    exchange.setTimestamp_(store::Timestamp::now());
                    exchange.setBelongsTo(into.agent());
                    exchange.setSession(into);
                    background->save();
                    // Read after the save, when the exchange has the id it was written under; the
                    // live messages are tied to it in the next step.
                    storedId = exchange.objectID().toString();
                });
            },
            6 },
        { "it is marked stored",
            [&] {
                // Before these marks the list holds six rows, because the exchange is there both
                // stored and live. Marking prompt and answer takes the live pair away and leaves
                // four.
                for (const QUuid& id : { prompt, answer })
                    live.update(id, [&](auto& m) {
                        m.stored = true;
                        m.storedAnswerId = storedId;
                    });
            },
            4 },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The text has 22 characters repeated 100000 times, so at two bytes each the threshold is
        // 4'400'000 bytes. A new counter per step lets the trace name the step that copied.
        const test::LargeAllocations copies(std::size_t(answerText.size()) * sizeof(QChar));
        step.run();
        // The merge from the background context need not have reached the list when the step
        // returns, so the row count is awaited and not read at once.
        ASSERT_TRUE(waitUntil([&] { return model.rowCount() == step.rows; })) << model.rowCount();
        EXPECT_EQ(copies.count(), 0) << "the largest block was " << copies.largest() << " bytes";
        // Confirms that the last row still has the full text; a model that dropped or cut the
        // answer would also make no large block.
        EXPECT_EQ(model.index(step.rows - 1, 0).data(TextRole).toString().size(), answerText.size());
    }
}

TEST_F(SessionMessagesTest, ALongStoredAnswerIsHeldAsItsFirstPartReadOffTheMainThread)
{
    if (!test::LargeAllocations::available())
        GTEST_SKIP() << "seeing a read of the whole answer needs AddressSanitizer's allocation hooks";
    // Characters of three bytes among short lines: the part is cut in bytes, the whole counted in
    // characters.
    const QString line = QStringLiteral("ab \u20ac\n");
    // The line has 5 characters but 7 bytes in UTF-8, as the € takes three. That gives 629145
    // lines, 3'145'725 characters and 4'404'015 bytes, so a mix-up of bytes and characters cannot
    // go unnoticed.
    const qsizetype lines = 3 * 1024 * 1024 / line.size();
    // Two characters per line, hence 1'572'864 lines for 3'145'728 characters.
    const qsizetype blankLines = 3 * 1024 * 1024 / 2;
    struct Case {
        const char* name;
        QString answer;
        // False for an answer that is blank throughout: it gets no bubble, however long it is. The
        // third case differs from it in its last three characters, so the decision cannot rest on
        // the beginning of the text.
        bool shown;
    };
    const Case cases[] = {
        { "short lines", line.repeated(lines), true },
        { "blank lines", QStringLiteral(" \n").repeated(blankLines), false },
        { "blank but for its end", QStringLiteral(" \n").repeated(blankLines) + QStringLiteral("end"), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = makeSession();
        store(made, QStringLiteral("p1"), QStringLiteral("a1"));
        store(made, QStringLiteral("p2"), c.answer);
        // A start: a view context that has read nothing yet.
        const store::ObjectID sessionID = made.objectID();
        // The fixture's handle belongs to the container about to be replaced, so it is let go
        // first.
        bot = {};
        storage::resetSharedPersistenceForTesting();
        const storage::GPTSession session(view().existingObject(sessionID));
        FakeLiveMessages live;
        std::optional<SessionMessagesModel> model;
        // The role is found by its name. If no role has that name the lookup gives -1, for which
        // the model has no length, and the comparison below fails.
        const int wholeLengthRole = messageRoleNames().key("wholeLength", -1);
        {
            // Not even the UTF-8 of the whole answer is read on this thread.
            const test::LargeAllocations reads(std::size_t(c.answer.toUtf8().size()));
            // The counter's threshold was worked out before it began to count, so the test's own
            // conversion to UTF-8 is not included. UTF-8 is the smaller form of these texts, 7
            // bytes a line against 10 in UTF-16, so a block for either would be seen.
            model.emplace(session, &live);
            // The row can be there before its text is, because the first part is read on another
            // thread; the text is therefore awaited too. A blank answer leaves three rows: the
            // first pair and the second prompt.
            ASSERT_TRUE(waitUntil([&] {
                return model->rowCount() == (c.shown ? 4 : 3)
                    && (!c.shown || !model->index(3, 0).data(TextRole).toString().isEmpty());
            })) << model->rowCount();
            EXPECT_EQ(reads.count(), 0) << "the largest block was " << reads.largest() << " bytes";
        }
        EXPECT_EQ(bubbles(*model).mid(0, 3),
            QStringList({ QStringLiteral("U:p1"), QStringLiteral("A:a1"), QStringLiteral("U:p2") }));
        // What follows reads the fourth row, which a blank answer does not have.
        if (!c.shown)
            continue;
        {
            // Read again (a live answer marked stored before its exchange's merge reached the list):
            // the row keeps its part, and nothing reads the whole answer to hold a second copy of it.
            const test::LargeAllocations reads(std::size_t(c.answer.toUtf8().size()));
            // Checked right after the call, without running the event loop: the text must still be
            // there at that moment, not come back later, or the bubble would flash empty.
            model->refetch();
            EXPECT_EQ(reads.count(), 0) << "the largest block was " << reads.largest() << " bytes";
            EXPECT_FALSE(model->index(3, 0).data(TextRole).toString().isEmpty());
        }
        // The bubble's first part, more than it shows, and the length of the whole for its note.
        const QModelIndex answer = model->index(3, 0);
        const QString part = answer.data(TextRole).toString();
        // The part has to exceed what a plain bubble shows, so that the bubble can be filled to
        // its limit from the part alone.
        EXPECT_GT(part.size(), widgets::MarkdownDocument::kMaxPlainLength);
        EXPECT_LT(part.size(), c.answer.size());
        // A cut inside the three bytes of a € would decode to a character the answer does not have
        // at that place, and the prefix test would fail.
        EXPECT_TRUE(c.answer.startsWith(part));
        EXPECT_EQ(answer.data(wholeLengthRole).toLongLong(), c.answer.size());
        widgets::MarkdownDocument document;
        // The document is given the part together with the length of the whole, since it cannot
        // learn the latter from the text it holds.
        document.setMarkdownText(part, c.answer.size());
        EXPECT_TRUE(document.isPlainText());
        // The number is formatted through the default locale before the search, so the check does
        // not depend on the language the test runs under.
        EXPECT_TRUE(document.toPlainText().contains(QLocale().toString(c.answer.size())));
        // The whole answer, when asked for.
        std::optional<QString> whole;
        // The text arrives through the callback, which writes to a local variable; the wait below
        // keeps that variable in scope until the read is done.
        model->readWholeText(
            model->item(3), [&](foundation::Outcome<QString> read) { whole = read.value(); });
        ASSERT_TRUE(waitUntil([&] { return whole.has_value(); }));
        // A plain comparison under EXPECT_TRUE, because EXPECT_EQ would print both texts of some
        // three million characters on a failure.
        EXPECT_TRUE(*whole == c.answer);
    }
}

TEST_F(SessionMessagesTest, SavesOfOtherSessionsLeaveTheRowsAlone)
{
    const auto session = makeSession();
    store(session, QStringLiteral("p1"), QStringLiteral("a1"));
    // Same conversation, other session: the model has to tell exchanges apart by session and not
    // by the conversation they belong to.
    const auto other = storage::GPTSession::create(QStringLiteral("o"), bot, view());
    FakeLiveMessages live;
    SessionMessagesModel model(session, &live);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    store(other, QStringLiteral("elsewhere"), QStringLiteral("x"));
    EXPECT_EQ(bubbles(model), QStringList({ QStringLiteral("U:p1"), QStringLiteral("A:a1") }));
    // Comparing the rows alone would miss a model that takes its rows out and puts the same ones
    // back.
    EXPECT_EQ(removed.count() + inserted.count(), 0);
}

TEST_F(SessionMessagesTest, ALongSessionOpensWithItsNewestExchangesAndTheOlderOnesJoinInTheirPlaces)
{
    // Sixty exchanges more than a list shows on opening, so there is an older part left to read
    // afterwards.
    const int count = SessionMessagesModel::kShownAtOnce + 60;
    const auto session = makeSession();
    std::vector<storage::GPTAnswer> exchanges;
    for (int i = 0; i < count; ++i)
        exchanges.push_back(
            storeAt(session, QStringLiteral("p%1").arg(i), QStringLiteral("a%1").arg(i), 1000 + i));
    // One save for the whole set; the helper that fills it does not save.
    ASSERT_TRUE(view().save());
    const QStringList all = shownWhenOpenedAfresh(session);
    ASSERT_EQ(all.size(), 2 * count);
    EXPECT_EQ(all.first(), QStringLiteral("U:p0"));
    EXPECT_EQ(all.last(), QStringLiteral("A:a%1").arg(count - 1));

    // Saves while the older exchanges are still being read (their answer waits for the event loop):
    // the list ends as the store is, each exchange once, in the store's order.
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        { "nothing changes", [] {} },
        { "a new exchange",
            [&] {
                storeAt(session, QStringLiteral("new"), QStringLiteral("answer"), 5000);
                view().save();
            } },
        { "an old exchange not shown yet is edited",
            [&] {
                // One of the oldest, so it lies in the part the model has not shown yet. The read
                // already under way may have the old text, and the list must still end with the
                // new one.
                exchanges[3].setResponse_(QStringLiteral("edited"));
                view().save();
            } },
        { "an old exchange not shown yet is deleted",
            [&] {
                // The read under way may still deliver this exchange although it is gone from the
                // store.
                view().deleteObject(exchanges[5].object());
                view().save();
            } },
        { "an exchange dated between old ones",
            [&] {
                // Second 1010 is also the date of the exchange with index 10, so the date alone
                // does not settle the place. The expected order is taken from a list opened
                // afresh.
                storeAt(session, QStringLiteral("between"), QStringLiteral("x"), 1010);
                view().save();
            } },
        { "a shown exchange gets a failure",
            [&] {
                // This gives the exchange a third bubble. The check on opening expects exactly two
                // for each exchange shown, so this case has to stay last: the cases share one
                // session and the change remains in the store.
                exchanges[count - 2].setFailure_(QStringLiteral("cut off"));
                view().save();
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again for each case, because the changes of the earlier cases have accumulated in
        // the session.
        const QStringList stored = shownWhenOpenedAfresh(session);
        FakeLiveMessages live;
        SessionMessagesModel model(session, &live);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        // A model that had already read everything would make the case pass without testing a
        // change during loading.
        ASSERT_TRUE(model.isLoading());
        const QStringList opened = bubbles(model);
        ASSERT_EQ(opened.size(), 2 * SessionMessagesModel::kShownAtOnce);
        // With n rows shown on opening they must equal the last n of the full list, not just any n
        // of it.
        EXPECT_EQ(opened, stored.mid(stored.size() - opened.size())) << "the newest, at once";
        // Runs before the event loop is entered again, so the answer with the older exchanges has
        // not been taken in yet.
        c.change();
        ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
        EXPECT_EQ(bubbles(model), shownWhenOpenedAfresh(session));
        EXPECT_EQ(resets.count(), 0) << "the older rows are inserted, the view keeps its place";
    }
}

TEST_F(SessionMessagesTest, ASaveChangesTheRowsOfTheExchangesItNamesAndNoOthers)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<storage::GPTAnswer>&, const storage::GPTSession&)> change;
        QStringList expected;
        // The signals expected, where the change has one plain shape (-1: not counted).
        int inserted, removed, changed;
    };
    const Case cases[] = {
        { "an answer's text", [](auto& e, auto&) { e[1].setResponse_(QStringLiteral("a1 again")); },
            { "U:p0", "A:a0", "U:p1", "A:a1 again", "U:p2", "A:a2" }, 0, 0, 1 },
        { "a failure below an answer", [](auto& e, auto&) { e[0].setFailure_(QStringLiteral("cut off")); },
            { "U:p0", "A:a0", "A:cut off", "U:p1", "A:a1", "U:p2", "A:a2" }, -1, -1, -1 },
        { "an answer blanked", [](auto& e, auto&) { e[1].setResponse_(QStringLiteral(" ")); },
            { "U:p0", "A:a0", "U:p1", "U:p2", "A:a2" }, -1, -1, -1 },
        { "a deleted exchange", [this](auto& e, auto&) { view().deleteObject(e[1].object()); },
            { "U:p0", "A:a0", "U:p2", "A:a2" }, 0, 1, 0 },
        { "an exchange moved to another session",
            [this](auto& e, auto&) {
                // The new session is created here and written by the same save that moves the
                // exchange. The exchange still exists afterwards, so the model must notice that it
                // belongs elsewhere and not just look for deletions.
                e[2].setSession(storage::GPTSession::create(QStringLiteral("o"), bot, view()));
            },
            { "U:p0", "A:a0", "U:p1", "A:a1" }, 0, 1, 0 },
        { "a new exchange dated between two",
            [this](auto&, auto& s) { storeAt(s, QStringLiteral("mid"), QStringLiteral("m"), 15); },
            { "U:p0", "A:a0", "U:mid", "A:m", "U:p1", "A:a1", "U:p2", "A:a2" }, 1, 0, 0 },
        { "a new exchange",
            [this](auto&, auto& s) { storeAt(s, QStringLiteral("p3"), QStringLiteral("a3"), 40); },
            { "U:p0", "A:a0", "U:p1", "A:a1", "U:p2", "A:a2", "U:p3", "A:a3" }, 1, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = makeSession();
        std::vector<storage::GPTAnswer> exchanges;
        // The dates are 10, 20 and 30, so the cases can place an exchange at 15, between the first
        // two, or at 40, after the last.
        for (int i = 0; i < 3; ++i)
            exchanges.push_back(
                storeAt(session, QStringLiteral("p%1").arg(i), QStringLiteral("a%1").arg(i), 10 * (i + 1)));
        // Waits until the exchanges are written before the model exists; a late announcement of
        // this save would otherwise be counted by the spies below.
        ASSERT_TRUE(test::saveAndWait(view()).isWritten());
        FakeLiveMessages live;
        SessionMessagesModel model(session, &live);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        c.change(exchanges, session);
        // Announced once written, off the main thread.
        ASSERT_TRUE(test::saveAndWait(view()).isWritten());
        EXPECT_EQ(bubbles(model), c.expected);
        EXPECT_EQ(bubbles(model), shownWhenOpenedAfresh(session));
        // Blanking an answer or adding a failure changes how many rows an exchange has, which can
        // be signalled in more than one correct way, so for those the final rows decide.
        if (c.inserted >= 0) {
            EXPECT_EQ(inserted.count(), c.inserted);
            EXPECT_EQ(removed.count(), c.removed);
            EXPECT_EQ(changed.count(), c.changed) << "rows whose text did not change are left alone";
        }
        EXPECT_EQ(resets.count(), 0);
    }
}

TEST(ChatMessagesModelTest, InMemoryRowsShowEveryLiveMessage)
{
    FakeLiveMessages live;
    ChatMessagesModel model(&live);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The session model passes over such a message; this model shows it. It reads "U:" without a
    // star, so the streaming role is false for a user message even while it streams.
    live.append({ QUuid::createUuid(), true, QStringLiteral("streaming user"), true, {}, false });
    // The empty name is passed explicitly and gives "[via ]", whereas the next answer passes no
    // agent and gets no prefix.
    live.answer(QStringLiteral("agent"), false, QString());
    const QUuid streaming = live.answer(QStringLiteral("part"), true);
    EXPECT_EQ(bubbles(model),
        QStringList({ QStringLiteral("U:streaming user"), QStringLiteral("A:[via ]agent"),
            QStringLiteral("A:*part") }));
    // The row carries the id of the live message itself, which ties a bubble back to its source.
    EXPECT_EQ(model.index(2, 0).data(MessageIdRole).toUuid(), streaming);
    live.clear();
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(MessageDocumentCacheTest, AStreamingDocumentGrowsByAppendsOnlyAndBecomesMarkdownAtTheEnd)
{
    MessageDocumentCache cache;
    MessageItem item { QStringLiteral("live/1"), false, QString(), true, std::nullopt, QUuid::createUuid() };
    // Asked for while the text is still empty. This makes the one plain build; each later
    // character has to join the same document.
    QTextDocument* doc = cache.document(item, 300, QFont());
    const QString answer = QStringLiteral("| a | b |\n|---|---|\n| 1 | **2** |\n\nDone.");
    for (const QChar c : answer) {
        // One character at a time, so the table and the bold marks are incomplete for most of the
        // way. The document must hold them as plain text and not try to interpret them.
        item.text += c;
        EXPECT_EQ(cache.document(item, 300, QFont()), doc);
    }
    EXPECT_EQ(cache.stats().plainBuilds, 1) << "never set whole while streaming";
    // One append per character: the first call built an empty document and appended nothing.
    EXPECT_EQ(cache.stats().appends, answer.size());
    EXPECT_EQ(doc->toPlainText(), answer);
    EXPECT_EQ(cache.stats().markdownBuilds, 0);

    item.isStreaming = false;
    // The end of streaming gives the key a new document. The old pointer is not used after this
    // call, because the cache no longer keeps that document.
    QTextDocument* markdown = cache.document(item, 300, QFont());
    EXPECT_EQ(cache.stats().markdownBuilds, 1);
    EXPECT_FALSE(markdown->toPlainText().contains(QLatin1String("**")));
    cache.document(item, 300, QFont());
    EXPECT_EQ(cache.stats().markdownBuilds, 1) << "cached";

    // A text that does not continue the old one is built afresh, not appended to.
    MessageItem other { QStringLiteral("live/2"), false, QStringLiteral("abc"), true, std::nullopt, {} };
    cache.document(other, 300, QFont());
    other.text = QStringLiteral("xyz and more");
    EXPECT_EQ(cache.document(other, 300, QFont())->toPlainText(), other.text);
    // Three in total: the empty "live/1", then "live/2" with "abc", then "live/2" again, since
    // "xyz and more" does not begin with "abc".
    EXPECT_EQ(cache.stats().plainBuilds, 3);
}

TEST(MessageDocumentCacheTest, AStreamingDocumentStopsGrowingWhereTheFinishedAnswerStopsShowingIt)
{
    // Past that length every append would lay out a document of any length again. An answer dense in
    // line breaks reaches it by its lines first: each is a block to lay out, however short, and no
    // paint lays out more of them than a piece's worth.
    using widgets::MarkdownDocument;
    struct Case {
        const char* name;
        QString line;
    };
    const Case cases[] = {
        { "prose", QStringLiteral("Some **bold** words.\n") },
        { "blank lines", QStringLiteral("\n") },
        { "lines of blanks", QStringLiteral("  \t \n") },
        { "lines of two letters", QStringLiteral("xx\n") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageDocumentCache cache;
        MessageItem item { QStringLiteral("live/1"), false, QString(), true, std::nullopt,
            QUuid::createUuid() };
        QTextDocument* doc = cache.document(item, 300, QFont());
        // Rounded down to whole lines of about 4800 characters: 228 lines of prose but 4800 blank
        // ones. The same amount of text thus brings very different numbers of blocks.
        const QString piece = c.line.repeated(4800 / c.line.size());
        int blocks = doc->blockCount();
        // Asks for the document as one paint would and measures how many blocks that added. The
        // baseline moves on each time, so the limit holds for a single paint and not for the sum.
        const auto paint = [&] {
            ASSERT_EQ(cache.document(item, 300, QFont()), doc);
            EXPECT_LE(doc->blockCount() - blocks, MessageDocumentCache::kStreamingPieceLines)
                << "blocks laid out by one paint";
            blocks = doc->blockCount();
        };
        // Goes three pieces past the length limit, so the last paints bring text that must no
        // longer be added.
        while (item.text.size() < MarkdownDocument::kMaxPlainLength + 3 * piece.size()) {
            item.text += piece;
            paint();
        }
        // The streaming document has to stop at the same place as the finished plain one, or the
        // bubble would change its length when the answer ends.
        const QString shown = item.text.left(MarkdownDocument::plainShownLength(item.text));
        // Text may arrive faster than the paints take it in, so painting goes on without new text
        // until the document has caught up. QTextDocument counts a closing paragraph separator,
        // hence the minus one; the limit of 1000 ends the loop if the document stops short.
        for (int more = 0; more < 1000 && doc->characterCount() - 1 < shown.size(); ++more)
            paint();
        EXPECT_EQ(doc->toPlainText(), shown);
        // Text with n line breaks has n + 1 blocks, as a closing line break opens one more, empty
        // block.
        EXPECT_LE(doc->blockCount(), MarkdownDocument::kMaxPlainLines + 1);
        EXPECT_EQ(cache.stats().plainBuilds, 1) << "never set whole while streaming";
    }
}

TEST(MessageDocumentCacheTest, AStreamingDocumentTakesALongRunAPieceAtATimeAndAsksToBePaintedAgain)
{
    // An answer that arrives faster than it is painted: no paint lays out more than a piece of it.
    constexpr qsizetype piece = MessageDocumentCache::kStreamingPiece;
    MessageDocumentCache cache;
    // The cache emits this when a document has changed outside a paint or wants another one; here
    // it is the request for the next piece.
    QSignalSpy more(&cache, &MessageDocumentCache::documentRebuilt);
    MessageItem item { QStringLiteral("live/1"), false, QString(), true, std::nullopt, QUuid::createUuid() };
    const QString line = QStringLiteral("A line that came with many others.\n");
    struct Step {
        const char* name;
        qsizetype arrived; // characters of the answer so far
        std::vector<qsizetype> shown; // after each paint until it has caught up
    };
    // The steps continue one answer. After the first the document holds 3 pieces and 100
    // characters; with 5 pieces arrived the next paint adds a full piece, to 4 pieces and 100, and
    // the one after it the remaining piece less 100.
    const Step steps[] = {
        { "a first paint after much arrived", 3 * piece + 100,
            { piece, 2 * piece, 3 * piece, 3 * piece + 100 } },
        { "a burst while it streams", 5 * piece, { 4 * piece + 100, 5 * piece } },
        { "a small delta", 5 * piece + 7, { 5 * piece + 7 } },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Cut to the exact length from one repeated line, so each step's text begins with the text
        // of the step before. That keeps it a continuation, which is appended and not built
        // afresh.
        item.text = line.repeated(step.arrived / line.size() + 1).left(step.arrived);
        for (std::size_t paint = 0; paint < step.shown.size(); ++paint) {
            // Cleared before the paint, so a request counted below belongs to this paint.
            more.clear();
            QTextDocument* doc = cache.document(item, 300, QFont());
            EXPECT_EQ(doc->characterCount() - 1, step.shown[paint]) << "paint " << paint;
            const bool behind = paint + 1 < step.shown.size();
            // The request comes through the event loop, not during the call, so it is waited for.
            // On the last paint there is none to wait for.
            if (behind)
                EXPECT_TRUE(more.wait(10000)) << "the bubble asks for the next paint";
            // Gives an unwanted further request the chance to arrive. A document that has caught
            // up must ask for nothing, or the bubble would be painted without end.
            QCoreApplication::processEvents();
            EXPECT_EQ(more.count(), behind ? 1 : 0) << "paint " << paint;
        }
    }
    EXPECT_EQ(cache.stats().plainBuilds, 1) << "never set whole while streaming";
    EXPECT_EQ(cache.find(item.key)->toPlainText(), item.text);
}

TEST(MessageDocumentCacheTest, TheLeastRecentlyUsedGoesFirstButNeverThePinnedOne)
{
    // Room for two documents, so the third one forces a choice.
    MessageDocumentCache cache(2);
    auto item = [](int n) {
        return MessageItem { QStringLiteral("k%1").arg(n), false, QStringLiteral("t%1").arg(n), false,
            std::nullopt, {} };
    };
    cache.document(item(1), 200, QFont());
    // Pinned while it is the oldest entry: when "k3" comes in, "k1" would be the one to go by age,
    // and "k2" goes in its place.
    cache.pin(QStringLiteral("k1"));
    cache.document(item(2), 200, QFont());
    cache.document(item(3), 200, QFont());
    EXPECT_NE(cache.find(QStringLiteral("k1")), nullptr);
    EXPECT_EQ(cache.find(QStringLiteral("k2")), nullptr);
    EXPECT_NE(cache.find(QStringLiteral("k3")), nullptr);
}

TEST(MessageDocumentCacheTest, ASharedDocumentOutlivesItsEntry)
{
    // A text view over a bubble holds its document: whatever the cache does, the document stays whole.
    struct Case {
        const char* name;
        std::function<void(MessageDocumentCache&, MessageItem&)> change;
    };
    const Case cases[] = {
        { "cleared", [](MessageDocumentCache& cache, MessageItem&) { cache.clear(); } },
        { "rebuilt as Markdown when the answer ends",
            [](MessageDocumentCache& cache, MessageItem& item) {
                item.isStreaming = false;
                cache.document(item, 300, QFont());
            } },
        { "evicted",
            [](MessageDocumentCache& cache, MessageItem&) {
                // Twice as many others as the cache has room for, so the first document cannot
                // stay.
                for (int n = 0; n < 4; ++n)
                    cache.document({ QStringLiteral("other/%1").arg(n), true, QStringLiteral("x"), false,
                                       std::nullopt, {} },
                        300, QFont());
            } },
    };
    for (const Case& c : cases) {
        MessageDocumentCache cache(2);
        MessageItem item { QStringLiteral("live/1"), false, QStringLiteral("streamed **text**"), true,
            std::nullopt, QUuid::createUuid() };
        cache.document(item, 300, QFont());
        // Shared ownership: from here on the document lives as long as this pointer, whether or
        // not the cache still has an entry for it.
        const std::shared_ptr<QTextDocument> held = cache.share(item.key);
        ASSERT_NE(held, nullptr) << c.name;
        c.change(cache, item);
        // Null after clearing or eviction, another document after the rebuild. The comparison by
        // address is sound because the held pointer keeps the old address from being used again.
        EXPECT_NE(cache.find(item.key), held.get()) << c.name << ": the cache let go of it";
        // The stars are still there, so the Markdown was built into a new document and not into
        // the one a text view may be showing.
        EXPECT_EQ(held->toPlainText(), QStringLiteral("streamed **text**")) << c.name;
    }
    MessageDocumentCache cache;
    // An unknown key gives null, so a caller has to ask for the document before sharing it.
    EXPECT_EQ(cache.share(QStringLiteral("missing")), nullptr);
}

TEST(MessageItemTest, ABubbleIsReadAsItShows)
{
    // Screen readers name a bubble by its rendered text, not by its Markdown.
    struct Case {
        const char* markdown;
        const char* readable;
    };
    // The expected texts fix the form: table cells are joined by tabs and rows by line breaks,
    // list marks become characters, empty lines and rules leave nothing, a link keeps its text and
    // an image its description. HTML tags and the inside of a formula stay as typed.
    const Case cases[] = {
        { "## Result\n\nSome **bold**, ~~old~~ and `code`.", "Result\nSome bold, old and code." },
        { "| Name | Value |\n|---|---|\n| alpha | 1 |\n| beta | **2** |", "Name\tValue\nalpha\t1\nbeta\t2" },
        { "```c++\nint main() {\n    return 0;\n}\n```", "int main() {\n    return 0;\n}" },
        { "- one\n- two\n  - nested\n\n1. first\n2. second",
            "• one\n• two\n  • nested\n1. first\n2. second" },
        { "- [x] done\n- [ ] open", "• ☑ done\n• ☐ open" },
        { "See [the site](https://example.org) and ![a cat](https://example.org/cat.png).",
            "See the site and 🖼 a cat." },
        { "求根公式：\n\n$$x = \\frac{-b}{2a}$$", "求根公式：\nx = \\frac{-b}{2a}" },
        { "<b>raw</b> stays text", "<b>raw</b> stays text" },
        { "> quoted\n\n---\n\nafter", "quoted\nafter" },
    };
    FakeLiveMessages live;
    ChatMessagesModel model(&live);
    for (const Case& c : cases) {
        // Each case adds one row to the same model, and the last row is the one examined.
        live.answer(QString::fromUtf8(c.markdown));
        const QModelIndex index = model.index(model.rowCount() - 1, 0);
        EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), QString::fromUtf8(c.readable)) << c.markdown;
        EXPECT_EQ(index.data(TextRole).toString(), QString::fromUtf8(c.markdown)) << "copy keeps the source";
    }
    // A streaming answer shows its text as it arrives, and is read so.
    live.answer(QStringLiteral("## still **coming**"), true);
    // The heading and bold marks stay in the spoken text while the answer streams, since its
    // bubble shows them as well.
    EXPECT_EQ(model.index(model.rowCount() - 1, 0).data(Qt::AccessibleTextRole).toString(),
        QStringLiteral("## still **coming**"));
}
