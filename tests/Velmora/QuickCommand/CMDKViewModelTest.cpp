#include "Velmora/QuickCommand/CMDKViewModel.h"
#include "BetterAuth/TokenAuth.h"
#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/Bots/RewritePrompt.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/Storage/Persistence.h"
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/fakes/FakeHttpServer.h"
#include "tests/fakes/PromptingKeychain.h"
#include "tests/support/OffMainThread.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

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

// An answer the test writes piece by piece, from a server of its own: the test sees when the client
// lets go of the connection, after which nothing of this answer can arrive.
class HeldAnswer {
public:
    HeldAnswer()
    {
        auto hold = [this](const test::FakeHttpServer::Request&,
                        std::shared_ptr<test::FakeHttpServer::Responder> responder) {
            responder->head(200, { { "Content-Type", "text/event-stream" } });
            m_responder = std::move(responder);
        };
        m_http.route("POST", "/v1/chat/completions", hold);
        m_http.route("POST", "/api/ai/v1/chat/completions", hold);
    }

    // Sends the answers of the model's next requests here.
    void take()
    {
        const QString website = QStringLiteral("http://127.0.0.1:%1").arg(m_http.port());
        modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting(
            website, website, website + QStringLiteral("/v1"));
    }
    bool asked() const { return m_responder != nullptr; }
    void send(const QString& piece) { m_responder->write(test::FakeChatCompletionsServer::chunk(piece)); }
    bool connected() const { return m_responder && m_responder->connected(); }

private:
    test::FakeHttpServer m_http;
    std::shared_ptr<test::FakeHttpServer::Responder> m_responder;
};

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
        ::velmora::test::offMainThread([&] {
            betterauth::TokenAuth::shared().save(QStringLiteral("account-token"),
                { QStringLiteral("u1"), QStringLiteral("a@example.com"), QStringLiteral("Ada"), std::nullopt,
                    true, created, created });
        });
        QObject::connect(model.get(), &CMDKViewModel::generatingChanged, model.get(), [this] {
            steps.push_back({ model->generating(), model->errorText().isEmpty() });
        });
    }
    void TearDown() override
    {
        model.reset();
        modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting({}, {}, {});
        betterauth::TokenAuth::resetSharedForTesting();
        security::Keychain::setSharedForTesting(nullptr);
        storage::resetSharedPersistenceForTesting();
    }

    // Only a hang ends a wait, never a slow machine: the first send of the program waits for the token
    // vocabulary, which a sanitized build on a busy machine loads in ten seconds and more. Short of
    // CTest's limit for the program, so that a hang names its wait.
    static constexpr std::chrono::milliseconds kHangBound = 90s;

    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangBound)
    {
        // Qt's own wait runs deferred deletes too, as the program's event loop does: an ended stream
        // lets go of its client through deleteLater.
        return QTest::qWaitFor(condition, int(limit.count()));
    }

    // Waits until `count` answers have started and ended since the test began.
    bool waitForEndedAnswers(qsizetype count)
    {
        return waitFor([&] {
            return std::count_if(steps.begin(), steps.end(), [](const Step& s) { return !s.generating; })
                >= count;
        });
    }

    // What the panel shows, for a wait that failed: an error says the request failed, an empty
    // result that it never came back.
    std::string panelState() const
    {
        return "generating=" + std::to_string(model->generating()) + " error=\""
            + model->errorText().toStdString() + "\" result=\"" + model->result().toStdString() + "\"";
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
    // The generating flag as it changed, in order, with whether an error showed then: a short answer
    // starts and ends between two looks at the flag.
    struct Step {
        bool generating;
        bool noError;
    };
    std::vector<Step> steps;
};

TEST_F(CMDKViewModelStream, AnAnswerStreamsIntoRowsAndTheInstructionIsJoined)
{
    server.setScript(
        test::FakeChatCompletionsServer::eventStream(answerPieces(QStringLiteral("Hello world")), 20));
    model->setContext(QStringLiteral("Hello wrold"));
    model->setCommand(QStringLiteral("fix spelling"));
    model->handleCommand();
    EXPECT_EQ(model->command(), QStringLiteral("fix spelling "));
    ASSERT_TRUE(waitForEndedAnswers(1)) << panelState();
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
    ASSERT_TRUE(waitForEndedAnswers(2)) << panelState();
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(CMDKViewModelStream, ASecondSubmissionStopsTheFirstAndOnlyItsAnswerIsShown)
{
    HeldAnswer first;
    first.take();
    model->setContext(QStringLiteral("text"));
    model->setCommand(QStringLiteral("one"));
    model->handleCommand();
    ASSERT_TRUE(waitFor([&] { return first.asked(); }));
    for (const QString& piece : answerPieces(QStringLiteral("FIRST")).mid(0, 3))
        first.send(piece);
    ASSERT_TRUE(waitFor([&] { return model->result().contains(QStringLiteral("FIRST")); }));

    modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting(
        server.websiteURL(), server.websiteURL(), server.baseURL());
    server.setScript(
        test::FakeChatCompletionsServer::eventStream(answerPieces(QStringLiteral("SECOND")), 10));
    model->setNextCommand(QStringLiteral("two"));
    model->handleCommand();
    // The first answer goes on at its server; the client has let go of it.
    first.send(QStringLiteral(" first tail"));
    ASSERT_TRUE(waitForEndedAnswers(1)) << panelState();
    EXPECT_EQ(server.requests().size(), 1);
    ASSERT_TRUE(waitFor([&] { return !first.connected(); })) << "the first answer's connection is closed";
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
    ASSERT_TRUE(waitForEndedAnswers(1)) << panelState();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_TRUE(steps[0].generating);
    EXPECT_TRUE(steps[0].noError) << "a new answer clears the old error";
    EXPECT_TRUE(model->incomplete());
    EXPECT_FALSE(model->canApply());
    EXPECT_FALSE(model->errorText().isEmpty());
    EXPECT_EQ(model->extractSelection(), QStringLiteral("half a rew"));
}

TEST_F(CMDKViewModelStream, ResetStopsTheRowsAndEndsGenerating)
{
    HeldAnswer answer;
    answer.take();
    model->setContext(QStringLiteral("line 0"));
    model->setCommand(QStringLiteral("more"));
    model->handleCommand();
    ASSERT_TRUE(waitFor([&] { return answer.asked(); }));
    answer.send(kStart + QStringLiteral("\n"));
    for (int i = 0; i < 3; ++i)
        answer.send(QStringLiteral("line %1\n").arg(i));
    ASSERT_TRUE(waitFor([&] { return !model->diffLines().isEmpty(); }));
    model->reset();
    EXPECT_FALSE(model->generating());
    EXPECT_TRUE(model->diffLines().isEmpty());
    EXPECT_TRUE(model->result().isEmpty());
    EXPECT_TRUE(model->command().isEmpty());
    // The answer goes on at its server; the client has let go of it.
    for (int i = 3; i < 30; ++i)
        answer.send(QStringLiteral("line %1\n").arg(i));
    ASSERT_TRUE(waitFor([&] { return !answer.connected(); })) << "the answer's connection is closed";
    // Rows are computed on a worker: one computation that was running must not bring the old rows
    // back when its result arrives.
    velmora::foundation::waitForWorkersForTesting();
    QCoreApplication::processEvents();
    EXPECT_TRUE(model->diffLines().isEmpty());
    EXPECT_TRUE(model->result().isEmpty());
}

// A submission that ends while its send still waits for the account token (the keyring's unlock
// prompt is open) never sends its text once the token is read, whether the panel closed or a new
// instruction took over; only the later submission goes out and only its answer is shown.
TEST_F(CMDKViewModelStream, ASubmissionEndedWhileItsKeyIsReadSendsNothing)
{
    struct Case {
        const char* name;
        bool closedFirst; // else the new instruction comes while the key is still being read
    };
    const Case cases[] = { { "the panel closes", true }, { "a new instruction", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.http().clearRequests();
        steps.clear();
        server.setScript(
            test::FakeChatCompletionsServer::eventStream(answerPieces(QStringLiteral("SECOND")), 10));
        // The token is read again at the next send, behind the unlock prompt.
        auto gated = std::make_shared<test::PromptingKeychain>(keychain);
        gated->setOpen(false);
        security::Keychain::setSharedForTesting(gated);
        betterauth::TokenAuth::resetSharedForTesting();

        model->setContext(QStringLiteral("first text"));
        model->setCommand(QStringLiteral("fix"));
        model->handleCommand();
        ASSERT_TRUE(waitFor([&] { return gated->waiting(); })) << "the send never asked for its key";
        auto submitAgain = [&] {
            model->setContext(QStringLiteral("second text"));
            model->setNextCommand(QStringLiteral("again"));
            model->handleCommand();
        };
        if (c.closedFirst) {
            model->reset();
            gated->setOpen(true);
            submitAgain();
        } else {
            submitAgain();
            gated->setOpen(true);
        }
        // Both sends wait for the same read of the token, the ended one's first: once the later answer
        // is shown, the ended one has gone out or never will.
        ASSERT_TRUE(waitForEndedAnswers(1)) << panelState();
        ASSERT_TRUE(waitFor([&] { return model->extractSelection() == QStringLiteral("SECOND"); }))
            << model->result().toStdString();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_TRUE(requests.constFirst().body.contains("second text"));
        EXPECT_FALSE(requests.constFirst().body.contains("first text")) << "the ended submission went out";
        EXPECT_TRUE(model->errorText().isEmpty()) << model->errorText().toStdString();
        model->reset();
        security::Keychain::setSharedForTesting(keychain);
    }
}
