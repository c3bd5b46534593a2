#include "Velmora/App/LaterStartNotice.h"
#include "Velmora/App/LaterStartWindow.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/LockFile.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace velmora;
using app::LaterStartNotice;
using namespace std::chrono_literals;

namespace {

// What to do next, after a start that was not answered.
const QString kNextStepEn
    = QStringLiteral("Wait a moment and start Velmora again. If this keeps happening, end the "
                     "running Velmora (in the system monitor, for example), then start it again.");
const QString kNextStepZh = QStringLiteral("请稍等片刻，再启动 Velmora。如果一再发生，请结束正在运行的 "
                                           "Velmora（例如在系统监视器中），然后再启动它。");

class LaterStartNoticeTest : public ::testing::Test {
protected:
    void TearDown() override { foundation::Localizer::shared().setPreferredLanguagesForTesting({}); }
};

} // namespace

// What the later start says follows what became of its wait, in the user's language: nothing at first,
// that the running program is busy and waited for, then that it did not answer, with the whole seconds
// that passed (never rounded up past the real wait, one at least, and "1 second" in the singular), and
// what to do next.
TEST_F(LaterStartNoticeTest, SaysWhatBecameOfTheWaitInTheUsersLanguage)
{
    const struct {
        const char* language;
        std::chrono::milliseconds waited;
        const char* busy;
        const char* noAnswer;
        const char* stop;
        const char* close;
    } cases[] = {
        { "en", 3100ms, "Velmora is already running but is busy. Waiting for it to answer…",
            "Velmora is running but did not answer within 3 seconds.", "Stop Waiting", "Close" },
        { "en", 3999ms, nullptr, "Velmora is running but did not answer within 3 seconds.", nullptr,
            nullptr },
        { "en", 60400ms, nullptr, "Velmora is running but did not answer within 60 seconds.", nullptr,
            nullptr },
        { "en", 2000ms, nullptr, "Velmora is running but did not answer within 2 seconds.", nullptr,
            nullptr },
        { "en", 1999ms, nullptr, "Velmora is running but did not answer within 1 second.", nullptr, nullptr },
        { "en", 300ms, nullptr, "Velmora is running but did not answer within 1 second.", nullptr, nullptr },
        { "zh-Hans", 3100ms, "Velmora 已在运行，但正忙。正在等待它应答…",
            "Velmora 正在运行，但 3 秒内没有应答。", "停止等待", "关闭" },
        { "zh-Hans", 60900ms, nullptr, "Velmora 正在运行，但 60 秒内没有应答。", nullptr, nullptr },
        { "zh-Hans", 300ms, nullptr, "Velmora 正在运行，但 1 秒内没有应答。", nullptr, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " after " + std::to_string(c.waited.count()) + " ms");
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        LaterStartNotice notice;
        EXPECT_EQ(notice.state(), LaterStartNotice::State::Quiet);
        EXPECT_TRUE(notice.text().isEmpty());
        notice.instanceBusy();
        EXPECT_EQ(notice.state(), LaterStartNotice::State::Waiting);
        if (c.busy) {
            EXPECT_EQ(notice.text(), QString::fromUtf8(c.busy));
            EXPECT_EQ(notice.buttonText(), QString::fromUtf8(c.stop));
        }
        QSignalSpy changed(&notice, &LaterStartNotice::changed);
        notice.noAnswer(c.waited);
        EXPECT_EQ(changed.size(), 1);
        EXPECT_EQ(notice.state(), LaterStartNotice::State::NoAnswer);
        const QString nextStep = qstrcmp(c.language, "en") == 0 ? kNextStepEn : kNextStepZh;
        EXPECT_EQ(notice.text().toStdString(),
            (QString::fromUtf8(c.noAnswer) + QLatin1Char('\n') + nextStep).toStdString());
        if (c.close)
            EXPECT_EQ(notice.buttonText(), QString::fromUtf8(c.close));
        // Read and closed: nothing more to say, and the wait was not given up on.
        QSignalSpy dismissed(&notice, &LaterStartNotice::dismissed);
        notice.answer();
        EXPECT_EQ(dismissed.size(), 1);
        EXPECT_EQ(notice.state(), LaterStartNotice::State::Quiet);
        EXPECT_FALSE(notice.stoppedWaiting());
    }
}

// The window follows the notice and is answered from the keyboard alone: up (its button focused) once the
// running program is found busy, its text changed when the wait ends without an answer, gone once the
// hand-over went through; Escape while waiting stops the wait, Return on the final text closes it.
TEST_F(LaterStartNoticeTest, TheWindowFollowsTheNoticeAndIsAnsweredFromTheKeyboard)
{
    foundation::Localizer::shared().setPreferredLanguagesForTesting({ QStringLiteral("en") });
    const struct {
        const char* name;
        bool answered; // the instance answers after all, or the wait ends without it
        int key; // pressed while waiting (0: none)
    } cases[] = {
        { "busy, then handed over", true, 0 },
        { "busy, then no answer, closed with Return", false, 0 },
        { "busy, the wait stopped with Escape", false, Qt::Key_Escape },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaterStartNotice notice;
        app::LaterStartWindow window(notice);
        EXPECT_FALSE(window.isVisible());
        QSignalSpy stop(&notice, &LaterStartNotice::stopWaitingRequested);
        notice.instanceBusy();
        ASSERT_TRUE(window.isVisible());
        EXPECT_EQ(window.textLabel()->text(), notice.text());
        EXPECT_EQ(window.button()->text(), QStringLiteral("Stop Waiting"));
        QTRY_VERIFY(window.button()->hasFocus());
        if (c.key) {
            QTest::keyClick(&window, Qt::Key(c.key));
            EXPECT_EQ(stop.size(), 1);
            EXPECT_TRUE(notice.stoppedWaiting());
            EXPECT_FALSE(window.isVisible());
            continue;
        }
        if (c.answered) {
            notice.settled();
            EXPECT_FALSE(window.isVisible());
            continue;
        }
        notice.noAnswer(60s);
        ASSERT_TRUE(window.isVisible());
        EXPECT_EQ(window.textLabel()->text().toStdString(),
            (QStringLiteral("Velmora is running but did not answer within 60 seconds.\n") + kNextStepEn)
                .toStdString());
        EXPECT_EQ(window.button()->text(), QStringLiteral("Close"));
        QSignalSpy dismissed(&notice, &LaterStartNotice::dismissed);
        QTest::keyClick(window.button(), Qt::Key_Return);
        EXPECT_EQ(dismissed.size(), 1);
        EXPECT_EQ(stop.size(), 0);
        EXPECT_FALSE(window.isVisible());
    }
}

// A start that cannot tell whether the program runs already (its lock file cannot be used) says why and
// what to do next, in the user's language, in the window with one Close button, which Return closes.
TEST_F(LaterStartNoticeTest, SaysWhyAStartCannotGoOnInTheUsersLanguage)
{
    const foundation::LockFileError pipe { foundation::LockFileError::Problem::Pipe,
        QStringLiteral("/run/user/1000/velmora/velmora.lock") };
    const struct {
        const char* language;
        const char* said;
        const char* close;
    } cases[] = {
        { "en",
            "Velmora cannot start: it cannot make sure that it runs only once, since "
            "/run/user/1000/velmora/velmora.lock is a named pipe.\n"
            "Remove or repair what is at that place, then start Velmora again.",
            "Close" },
        { "zh-Hans",
            "Velmora 无法启动：无法确保只有一个 Velmora 在运行，因为 /run/user/1000/velmora/velmora.lock "
            "是一个命名管道。\n请移除或修复该位置上的内容，然后再启动 Velmora。",
            "关闭" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        foundation::Localizer::shared().setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        LaterStartNotice notice;
        app::LaterStartWindow window(notice);
        notice.cannotStart(pipe.localizedDescription());
        EXPECT_EQ(notice.state(), LaterStartNotice::State::CannotStart);
        EXPECT_EQ(notice.text().toStdString(), c.said);
        ASSERT_TRUE(window.isVisible());
        EXPECT_EQ(window.textLabel()->text(), notice.text());
        EXPECT_EQ(window.button()->text().toStdString(), c.close);
        QTRY_VERIFY(window.button()->hasFocus());
        QSignalSpy dismissed(&notice, &LaterStartNotice::dismissed);
        QSignalSpy stop(&notice, &LaterStartNotice::stopWaitingRequested);
        QTest::keyClick(window.button(), Qt::Key_Return);
        EXPECT_EQ(dismissed.size(), 1);
        EXPECT_EQ(stop.size(), 0);
        EXPECT_FALSE(window.isVisible());
    }
}
