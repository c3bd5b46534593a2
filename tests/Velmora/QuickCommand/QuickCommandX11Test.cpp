// The quick command panel end to end on a real X server: the selection of another application as the
// context, an instruction typed into the panel, the rewrite streamed from a local server, and Apply
// (Ctrl+Return) pasting it over the selection.

#include "BetterAuth/TokenAuth.h"
#include "Platform/Desktop/Desktop.h"
#include "Platform/Security/InMemoryKeychain.h"
#include "Velmora/Bots/RewritePrompt.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/QuickCommand/CMDKWindowController.h"
#include "Velmora/Storage/Persistence.h"
#include "tests/fakes/FakeChatCompletionsServer.h"
#include "tests/support/TempHome.h"
#include "tests/x11/X11TestSession.h"

#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

#include <unistd.h>

#include "tests/support/OffMainThread.h"
#include "tests/x11/XTestKeyboard.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// Only a hang ends a wait, never a slow machine: the panel's first send waits for the token vocabulary,
// which a sanitized build on a busy machine loads in ten seconds and more. Short of CTest's limit for
// the program, so that a hang names its wait.
constexpr std::chrono::milliseconds kHangBound = 120s;

template <typename Predicate> bool waitFor(Predicate done, std::chrono::milliseconds timeout = kHangBound)
{
    return QTest::qWaitFor(done, int(timeout.count()));
}

// Standard output of this process into a file for a while: the program's diagnostic lines. Given back
// when the capture goes too, so that a failed assertion before stop() is still printed.
class CapturedOutput {
public:
    CapturedOutput()
    {
        m_file.open();
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~CapturedOutput() { giveBack(); }
    QByteArray stop()
    {
        giveBack();
        QFile read(m_file.fileName());
        read.open(QIODevice::ReadOnly);
        return read.readAll();
    }

private:
    void giveBack()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(std::exchange(m_saved, -1));
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace

TEST(QuickCommandX11, TheRewriteStreamsIntoThePanelAndApplyPastesItOverTheSelection)
{
    const QString why = test::x11Unavailable();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    test::TempHome home;
    test::XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.isOpen());
    QString whyNot;
    auto x11 = desktop::Desktop::createX11(&whyNot);
    ASSERT_TRUE(x11) << whyNot.toStdString();
    desktop::Desktop::setShared(std::move(x11));

    // The quick command's bot goes through the account gateway, played by the local server.
    auto keychain = std::make_shared<security::InMemoryKeychain>();
    security::Keychain::setSharedForTesting(keychain);
    betterauth::TokenAuth::resetSharedForTesting();
    test::FakeChatCompletionsServer server;
    modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting(
        server.websiteURL(), server.websiteURL(), server.baseURL());
    const QDateTime created = QDateTime::fromString(QStringLiteral("2025-03-01T10:00:00Z"), Qt::ISODate);
    ::velmora::test::offMainThread([&] {
        betterauth::TokenAuth::shared().save(QStringLiteral("account-token"),
            { QStringLiteral("u1"), QStringLiteral("a@example.com"), QStringLiteral("Ada"), std::nullopt,
                true, created, created });
    });
    server.setScript(test::FakeChatCompletionsServer::eventStream(
        { QStringLiteral("Here you go:\n"), bots::kSelectionStartMarker + QStringLiteral("\n"),
            QStringLiteral("Hello "), QStringLiteral("world"),
            QStringLiteral("\n") + bots::kSelectionEndMarker },
        150));

    test::FixtureApp fixture;
    QString error;
    ASSERT_TRUE(fixture.start(true, &error)) << error.toStdString();
    fixture.setText(QStringLiteral("Hello wrold"));
    fixture.select(0, 11);

    // The opener: the selection as the context, then the panel shown and activated. A Qt application
    // joins the accessibility bus a moment after its window shows, so the read is tried again until then.
    std::optional<QString> selection;
    const bool joined = waitFor([&] {
        bool read = false;
        desktop::Desktop::shared().selectedText().readSelectedText(
            2s, nullptr, [&](std::optional<QString> text) {
                selection = text;
                read = true;
            });
        return waitFor([&] { return read; }) && selection.has_value();
    });
    ASSERT_TRUE(joined) << "the fixture never showed its selection to the accessibility bus";
    ASSERT_EQ(selection, QStringLiteral("Hello wrold"));

    CapturedOutput output;
    auto controller = std::make_unique<quickcommand::CMDKWindowController>();
    quickcommand::CMDKViewModel& model = controller->viewModel();
    model.setContext(*selection);
    quickcommand::CMDKWindow* panel = controller->window();
    panel->show();
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel, int(kHangBound.count())))
        << "the panel did not get the keyboard";
    ASSERT_TRUE(waitFor([&] { return panel->view()->commandField()->hasFocus(); }));
    ASSERT_TRUE(test::waitForInputFocus(keyboard.display(), panel->winId(), int(kHangBound.count())))
        << "the server never gave the panel the keyboard";

    for (const char* key : { "f", "i", "x", "space", "s", "p", "e", "l", "l", "i", "n", "g" })
        keyboard.tap(XStringToKeysym(key));
    ASSERT_TRUE(waitFor([&] { return model.command() == QStringLiteral("fix spelling"); }))
        << model.command().toStdString();
    keyboard.tap(XK_Return);

    // The rows stream in, then the actions show.
    ASSERT_TRUE(waitFor([&] { return model.generating(); }));
    ASSERT_TRUE(waitFor([&] { return !model.generating(); }));
    ASSERT_TRUE(waitFor([&] {
        const auto& rows = model.diffLines();
        return rows.size() == 2 && rows[0].string == QStringLiteral("Hello wrold")
            && rows[1].string == QStringLiteral("Hello world");
    }));
    EXPECT_EQ(model.diffLines()[0].type, quickcommand::CMDKViewModel::DiffType::Delete);
    EXPECT_EQ(model.diffLines()[1].type, quickcommand::CMDKViewModel::DiffType::Insert);
    ASSERT_TRUE(waitFor([&] { return panel->view()->applyButton()->isVisible(); }));
    EXPECT_TRUE(panel->view()->copyButton()->isVisible());
    EXPECT_TRUE(panel->view()->nextCommandField()->isVisible());

    // Ctrl+Return applies: the panel closes, the fixture is active again and holds the rewrite.
    keyboard.key(XK_Control_L, true);
    keyboard.tap(XK_Return);
    keyboard.key(XK_Control_L, false);
    ASSERT_TRUE(waitFor([&] { return !panel->isVisible(); }));
    EXPECT_TRUE(waitFor([&] { return fixture.text() == QStringLiteral("Hello world"); }))
        << "the fixture holds " << fixture.text().toStdString();
    const QByteArray lines = output.stop();

    // Without content logging no line holds the selection, the instruction or the answer.
    EXPECT_TRUE(lines.contains("perform global paste shortcut")) << lines.toStdString();
    for (const char* secret : { "wrold", "fix spelling", "Hello world" })
        EXPECT_FALSE(lines.contains(secret)) << secret << " in:\n" << lines.toStdString();

    controller.reset();
    modelaccess::ChatGPTAPI::setFixedBaseURLsForTesting({}, {}, {});
    betterauth::TokenAuth::resetSharedForTesting();
    security::Keychain::setSharedForTesting(nullptr);
    storage::resetSharedPersistenceForTesting();
    desktop::Desktop::setShared(nullptr);
}
