#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Velmora/Chat/ChatSessionViewModel.h"
#include "Velmora/QuickCommand/TypingInPlace.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "tests/Velmora/Chat/ChatFixture.h"

#include <QSignalSpy>

#include <sqlite3.h>

using namespace velmora;
using chat::ChatSessionViewModel;
using storage::GPTConversation;
namespace N = foundation::Notifications;

namespace {

// Rows of a query on the store file, read with SQLite itself, as someone looking at the file would.
QStringList queryStore(const QString& sql)
{
    QStringList rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(storage::storeFilePath().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList columns;
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
                columns << QString::fromUtf8(
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
            rows << columns.join(QLatin1Char('|'));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

class ChatSessionEndToEnd : public test::ChatFixture { };

// The chat's whole road once: a send through the account gateway that gets a title, a send to a custom
// instance that is stopped, a regenerate, and an answer typed in place (the real typing in place on the
// fake desktop) mirrored into the chat. The log carries no key and no prompt; the store file holds the
// titled session, both answers and the mirrored exchange in a session of its own.
TEST_F(ChatSessionEndToEnd, SendStopRegenerateAndMirror)
{
    const GPTConversation writer = makeBot(QStringLiteral("Writer"));
    const GPTConversation local
        = makeBot(QStringLiteral("Local"), QStringLiteral("instance"), QString::fromLatin1(kInstanceId));
    const QString fullAnswer = QStringLiteral("Once upon a time, a cat fixed a typo.");

    testing::internal::CaptureStdout();
    ChatSessionViewModel vm(writer);
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoading(); }));

    // 1. Through the gateway, with a title.
    QSignalSpy titled(&vm, &ChatSessionViewModel::sessionTitled);
    vm.setInput(QStringLiteral("Hello gateway"));
    vm.send();
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending() && titled.count() == 1; }));
    EXPECT_EQ(chat.requests().last().path, QByteArray("/api/ai/v1/chat/completions"));

    // 2. To the instance, stopped after its first piece.
    vm.applyBot(local);
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoading(); }));
    answerWith({ QStringLiteral("Once upon "), QStringLiteral("a time, a cat fixed a typo.") }, 250);
    vm.setInput(QStringLiteral("Tell me a story"));
    vm.send();
    ASSERT_TRUE(
        waitUntil([&] { return vm.messages()->count() == 2 && !vm.messages()->at(1).text.isEmpty(); }));
    const qsizetype shownAtStop = vm.messages()->at(1).text.size();
    QSignalSpy ended(&vm, &ChatSessionViewModel::requestEnded);
    vm.stop();
    ASSERT_TRUE(waitUntil([&] { return ended.count() == 1; }));

    // 3. Regenerate: the whole story this time.
    answerWith({ QStringLiteral("Once upon "), QStringLiteral("a time, a cat fixed a typo.") });
    vm.regenerate();
    ASSERT_TRUE(waitUntil([&] { return !vm.isSending(); }));

    // 4. Typing in place answers a selection in another application; the chat mirrors it.
    QObject binding;
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver(N::TypingInPlaceMirrorStart, &binding, [&](const QVariantMap& info) {
        vm.adoptBot(local);
        vm.mirrorStart(info.value(N::Keys::Text).toString(), local);
    });
    center.addObserver(N::TypingInPlaceMirrorDelta, &binding,
        [&](const QVariantMap& info) { vm.mirrorDelta(info.value(N::Keys::Delta).toString()); });
    center.addObserver(N::TypingInPlaceMirrorEnd, &binding, [&](const QVariantMap&) { vm.mirrorEnd(true); });
    fakeDesktop->target().setText(QStringLiteral("Please fix: teh cat"), 12, 7);
    quickcommand::TypingInPlace typing(fakeDesktop);
    answerWith({ QStringLiteral("the "), QStringLiteral("cat") });
    typing.startTyping({ local.uuid().toString(QUuid::WithoutBraces).toUpper(),
        [local] { return storage::makeChatAPI(local); } });
    ASSERT_TRUE(
        waitUntil([&] { return fakeDesktop->target().text() == QStringLiteral("Please fix: the cat"); }));
    // Typing ends with the mirror's end, which stores the exchange: the stopped answer, the
    // regenerated one and the mirrored one are the instance bot's.
    ASSERT_TRUE(waitUntil([&] { return !typing.typing() && answersOf(local).size() == 3; }));
    const std::string log = testing::internal::GetCapturedStdout();
    std::fputs(log.c_str(), stdout);

    // The log: send lines in their order, no key, no prompt.
    const auto at = [&](const char* tag, size_t from = 0) { return log.find(tag, from); };
    EXPECT_LT(at("[SEND_BEGIN]"), at("[SEND_SESSION]"));
    EXPECT_LT(at("[SEND_SESSION]"), at("[Chat] Sending…"));
    EXPECT_LT(at("[Chat] Sending…"), at("[Chat] Selection:"));
    EXPECT_LT(at("[Chat] Selection:"), at("[SEND_PERSIST]"));
    EXPECT_LT(at("[SEND_PERSIST]"), at("[SEND_END]"));
    EXPECT_NE(at("apiKey=<set>"), std::string::npos);
    EXPECT_EQ(at("456789"), std::string::npos) << "the instance key must not be printed";
    EXPECT_EQ(at("Hello gateway"), std::string::npos);
    EXPECT_EQ(at("Tell me a story"), std::string::npos);
    EXPECT_EQ(at("teh cat"), std::string::npos);

    // The store file.
    const QStringList titles = queryStore(QStringLiteral("select title_ from GPTSession"));
    EXPECT_TRUE(titles.contains(QStringLiteral("Greeting"))) << titles.join(QLatin1Char(',')).toStdString();
    const QStringList answers = queryStore(
        QStringLiteral("select prompt_, length(response_), session from GPTAnswer order by timestamp_"));
    ASSERT_EQ(answers.size(), 4) << answers.join(QLatin1Char(',')).toStdString();
    auto column = [&](int row, int column) { return answers[row].split(QLatin1Char('|'))[column]; };
    EXPECT_EQ(column(0, 0), QStringLiteral("Hello gateway"));
    EXPECT_EQ(column(0, 1), QStringLiteral("9"));
    EXPECT_EQ(column(1, 0), QStringLiteral("Tell me a story"));
    EXPECT_EQ(column(1, 1), QString::number(shownAtStop)) << "the stopped answer";
    EXPECT_EQ(column(2, 1), QString::number(fullAnswer.size()));
    EXPECT_EQ(column(3, 0), QStringLiteral("teh cat"));
    EXPECT_EQ(column(3, 1), QStringLiteral("7"));
    EXPECT_EQ(column(1, 2), column(2, 2)) << "the regenerated answer joins the stopped one's session";
    EXPECT_NE(column(3, 2), column(2, 2)) << "the mirrored exchange has a session of its own";
    std::printf("store: %s\n", qPrintable(storage::storeFilePath()));
}

} // namespace
