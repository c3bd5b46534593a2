#include "Velmora/QuickCommand/CMDKViewModel.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Desktop/Desktop.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/Bots/RewritePrompt.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/Storage/Persistence.h"
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace velmora;
using velmora::quickcommand::CMDKViewModel;
using Type = CMDKViewModel::DiffType;
using namespace std::chrono_literals;

namespace {

const QString kStart = bots::kSelectionStartMarker;
const QString kEnd = bots::kSelectionEndMarker;

QString rowsText(const QList<CMDKViewModel::DiffString>& rows)
{
    QStringList parts;
    for (const auto& row : rows) {
        const char* sign = row.type == Type::Insert ? "+" : row.type == Type::Delete ? "-" : "=";
        parts << QString::fromLatin1(sign) + row.string;
    }
    return parts.join(QLatin1Char('|'));
}

} // namespace

TEST(CMDKViewModelRows, ContextAndAnswerGiveTheRowsOfTheChange)
{
    struct Case {
        const char* name;
        QString context;
        QString answer;
        const char* rows; // nullptr: no start marker, no rows
    };
    const Case cases[] = {
        { "one line replaced", QStringLiteral("A\nB\nC"), kStart + QStringLiteral("\nA\nX\nC\n") + kEnd,
            "=A|-B|+X|=C" },
        { "identical", QStringLiteral("a\nb"), kStart + QStringLiteral("\na\nb\n") + kEnd, "=a|=b" },
        { "empty context, two lines", QString(), kStart + QStringLiteral("\na\nb\n") + kEnd, "-|+a|+b" },
        { "no end marker yet: last partial line", QStringLiteral("A\nB"),
            kStart + QStringLiteral("\nA\nB\nxy"), "=A|=B|+xy" },
        { "breaks at the markers ignored, inner blank kept", QStringLiteral("a\nb"),
            kStart + QStringLiteral("\n\n\na\n\nb\n\n") + kEnd, "=a|+|=b" },
        { "CRLF context has empty lines between", QStringLiteral("a\r\nb"),
            kStart + QStringLiteral("\na\n\nb\n") + kEnd, "=a|=|=b" },
        { "other newline characters split too", QStringLiteral("a\u2028b"),
            kStart + QStringLiteral("\na\u2029b\n") + kEnd, "=a|=b" },
        { "start marker twice: the first counts", QStringLiteral("a"),
            kStart + QStringLiteral("\nb\n") + kStart + QStringLiteral("\n") + kEnd, nullptr },
        { "no start marker", QStringLiteral("a"), QStringLiteral("Sure! Here it is:\na"), nullptr },
        // An end marker that stands before the start marker does not end the rewrite.
        { "end marker before start marker", QStringLiteral("a\nb"),
            kEnd + QStringLiteral("\n") + kStart + QStringLiteral("\na\nc\n") + kEnd, "=a|-b|+c" },
    };
    for (const Case& c : cases) {
        const auto rows = CMDKViewModel::rows(c.context, c.answer);
        if (QByteArray(c.name) == "start marker twice: the first counts") {
            // The rewrite runs from the first marker to the end marker, the second start marker included.
            ASSERT_TRUE(rows) << c.name;
            EXPECT_EQ(rowsText(*rows), QStringLiteral("-a|+b|+") + kStart) << c.name;
            continue;
        }
        if (!c.rows) {
            EXPECT_FALSE(rows.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(rows.has_value()) << c.name;
        EXPECT_EQ(rowsText(*rows), QString::fromUtf8(c.rows)) << c.name;
    }
}

TEST(CMDKViewModelRows, AnEmptySourceLineIsKeptWhenTheRewriteStartsWithOne)
{
    // A rewrite never starts with an empty line once the breaks after the marker are trimmed, so the
    // merge is checked on its own here.
    EXPECT_EQ(rowsText(CMDKViewModel::mergeRows({ QString() }, { QString(), QStringLiteral("b") })),
        QStringLiteral("=|+b"));
    EXPECT_EQ(rowsText(CMDKViewModel::mergeRows({ QString() }, { QStringLiteral("a"), QStringLiteral("b") })),
        QStringLiteral("-|+a|+b"));
}

TEST(CMDKViewModelRows, ExtractSelectionTrimsOnlyLineBreaksAtBothEnds)
{
    EXPECT_EQ(CMDKViewModel::extractSelection(QStringLiteral("no marker")), QString());
    EXPECT_EQ(CMDKViewModel::extractSelection(
                  kStart + QStringLiteral("\r\n  x\n\ny  \n") + kEnd + QStringLiteral("tail")),
        QStringLiteral("  x\n\ny  "));
    EXPECT_EQ(CMDKViewModel::extractSelection(kEnd + kStart + QStringLiteral("\nz")), QStringLiteral("z"));
    EXPECT_EQ(CMDKViewModel::splitLines(QString()), QStringList { QString() });
    EXPECT_EQ(CMDKViewModel::splitLines(QStringLiteral("a\r\nb")), (QStringList { "a", "", "b" }));
}

// Against a local chat-completions server standing in for the account gateway, as the quick command's
// default bot uses it.
class CMDKViewModelStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        security::Keychain::setSharedForTesting(keychain);
        betterauth::TokenAuth::resetSharedForTesting();
        modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting(
            server.websiteURL(), server.websiteURL(), server.baseURL());
        const QDateTime created = QDateTime::fromString(QStringLiteral("2025-03-01T10:00:00Z"), Qt::ISODate);
        betterauth::TokenAuth::shared().save(QStringLiteral("account-token"),
            { QStringLiteral("u1"), QStringLiteral("a@example.com"), QStringLiteral("Ada"), std::nullopt,
                true, created, created });
    }
    void TearDown() override
    {
        model.reset();
        modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting({}, {}, {});
        betterauth::TokenAuth::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
        storage::resetSharedPersistenceForTesting();
    }

    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > limit.count())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    static QStringList answerPieces(const QString& rewrite)
    {
        return { QStringLiteral("Here:\n"), kStart + QStringLiteral("\n"), rewrite,
            QStringLiteral("\n") + kEnd };
    }

    test::TempHome home;
    std::shared_ptr<security::InMemoryKeychain> keychain = std::make_shared<security::InMemoryKeychain>();
    test::FakeChatCompletionsServer server;
    std::unique_ptr<CMDKViewModel> model = std::make_unique<CMDKViewModel>();
};

TEST_F(CMDKViewModelStream, AnAnswerStreamsIntoRowsAndTheInstructionIsJoined)
{
    server.setScript(
        test::FakeChatCompletionsServer::eventStream(answerPieces(QStringLiteral("Hello world")), 20));
    model->setContext(QStringLiteral("Hello wrold"));
    model->setCommand(QStringLiteral("fix spelling"));
    model->handleCommand();
    EXPECT_EQ(model->command(), QStringLiteral("fix spelling "));
    ASSERT_TRUE(waitFor([&] { return model->generating(); }));
    ASSERT_TRUE(waitFor([&] { return !model->generating(); }));
    ASSERT_TRUE(waitFor([&] {
        return rowsText(model->diffLines()) == QStringLiteral("-Hello wrold|+Hello world");
    })) << rowsText(model->diffLines()).toStdString();
    EXPECT_TRUE(model->canApply());
    EXPECT_EQ(model->extractSelection(), QStringLiteral("Hello world"));
    EXPECT_TRUE(model->errorText().isEmpty());

    // The request carried the rewrite prompt with the context, through the gateway with the account token.
    ASSERT_EQ(server.requests().size(), 1);
    const auto request = server.requests().constFirst();
    EXPECT_EQ(request.header("authorization"), QByteArray("Bearer account-token"));
    const QJsonArray messages
        = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("messages")).toArray();
    EXPECT_TRUE(messages.last()
                    .toObject()
                    .value(QStringLiteral("content"))
                    .toString()
                    .contains(QStringLiteral("Hello wrold")));

    // A follow-up joins the instructions with one more blank.
    model->setNextCommand(QStringLiteral("shorter"));
    model->handleCommand();
    EXPECT_EQ(model->command(), QStringLiteral("fix spelling  shorter"));
    EXPECT_TRUE(model->nextCommand().isEmpty());
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 2 && !model->generating(); }));
}

TEST_F(CMDKViewModelStream, ASecondSubmissionStopsTheFirstAndOnlyItsAnswerIsShown)
{
    QStringList slow = answerPieces(QStringLiteral("FIRST"));
    slow << QStringLiteral(" first tail");
    server.setScript(test::FakeChatCompletionsServer::eventStream(slow, 300));
    model->setContext(QStringLiteral("text"));
    model->setCommand(QStringLiteral("one"));
    model->handleCommand();
    ASSERT_TRUE(waitFor([&] { return !model->result().isEmpty(); }));

    server.setScript(
        test::FakeChatCompletionsServer::eventStream(answerPieces(QStringLiteral("SECOND")), 10));
    model->setNextCommand(QStringLiteral("two"));
    model->handleCommand();
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 2 && model->generating(); }));
    ASSERT_TRUE(waitFor([&] { return !model->generating(); }));
    // Long enough for the first answer to have ended had it gone on.
    QElapsedTimer settle;
    settle.start();
    waitFor([&] { return settle.elapsed() > 1500; }, 3s);
    EXPECT_FALSE(model->result().contains(QStringLiteral("FIRST")));
    EXPECT_FALSE(model->result().contains(QStringLiteral("first tail")));
    EXPECT_EQ(model->extractSelection(), QStringLiteral("SECOND"));
    EXPECT_FALSE(model->generating());
}

TEST_F(CMDKViewModelStream, FailuresAreShownAndACutAnswerCannotBeApplied)
{
    // Refused before anything streams: the panel says why and keeps its state.
    server.setScript(test::FakeChatCompletionsServer::json(401, R"({"error":{"message":"bad token"}})"));
    model->setContext(QStringLiteral("text"));
    model->setCommand(QStringLiteral("fix"));
    model->handleCommand();
    ASSERT_TRUE(waitFor([&] { return !model->errorText().isEmpty(); }));
    EXPECT_FALSE(model->generating());
    EXPECT_TRUE(model->result().isEmpty());

    // Cut in the middle: what arrived stays, marked incomplete, and the error is shown.
    auto script
        = test::FakeChatCompletionsServer::eventStream({ kStart + QStringLiteral("\nhalf a rew") }, 10);
    script.steps.removeLast(); // no [DONE]
    // A length the body never reaches, so the cut is seen as one.
    script.headers.append(std::pair<QByteArray, QByteArray>("Content-Length", "100000"));
    script.ending = test::FakeChatCompletionsServer::Ending::Drop;
    server.setScript(script);
    model->handleCommand();
    ASSERT_TRUE(waitFor([&] { return model->generating(); }));
    EXPECT_TRUE(model->errorText().isEmpty()) << "a new answer clears the old error";
    ASSERT_TRUE(waitFor([&] { return !model->generating(); }));
    EXPECT_TRUE(model->incomplete());
    EXPECT_FALSE(model->canApply());
    EXPECT_FALSE(model->errorText().isEmpty());
    EXPECT_EQ(model->extractSelection(), QStringLiteral("half a rew"));
}

TEST_F(CMDKViewModelStream, ResetStopsTheRowsAndEndsGenerating)
{
    QStringList pieces { kStart + QStringLiteral("\n") };
    for (int i = 0; i < 30; ++i)
        pieces << QStringLiteral("line %1\n").arg(i);
    server.setScript(test::FakeChatCompletionsServer::eventStream(pieces, 40));
    model->setContext(QStringLiteral("line 0"));
    model->setCommand(QStringLiteral("more"));
    model->handleCommand();
    ASSERT_TRUE(waitFor([&] { return !model->diffLines().isEmpty(); }));
    model->reset();
    EXPECT_FALSE(model->generating());
    EXPECT_TRUE(model->diffLines().isEmpty());
    EXPECT_TRUE(model->result().isEmpty());
    EXPECT_TRUE(model->command().isEmpty());
    QElapsedTimer settle;
    settle.start();
    waitFor([&] { return settle.elapsed() > 500; }, 2s);
    EXPECT_TRUE(model->diffLines().isEmpty());
    EXPECT_TRUE(model->result().isEmpty());
}
