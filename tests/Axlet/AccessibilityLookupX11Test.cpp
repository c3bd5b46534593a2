#include "Axlet/Axlet.h"
#include "Platform/Desktop/Desktop.h"
#include "Pointelle/Pointelle.h"
#include "X11TestSession.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

class AccessibilityLookupX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString why = test::x11Unavailable();
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        QString whyNot;
        auto desktop = desktop::Desktop::createX11(&whyNot);
        ASSERT_TRUE(desktop) << whyNot.toStdString();
        desktop::Desktop::setShared(std::move(desktop));
        QString error;
        ASSERT_TRUE(fixture.startWithMenuBar(&error)) << error.toStdString();
    }
    void TearDown() override { desktop::Desktop::setShared(nullptr); }

    // The Paste item of the frontmost application: its title and command key, as the job reads them.
    std::optional<QVariant> lookUpPaste(std::chrono::milliseconds timeout, qint64* waitedMs = nullptr)
    {
        bool done = false;
        std::optional<QVariant> answer;
        QElapsedTimer timer;
        timer.start();
        pointelle::lookUp(
            timeout, nullptr,
            [](const desktop::AccessibilityElement& systemWide) -> QVariant {
                const axlet::ElementPtr app = pointelle::focusedApplication(systemWide);
                const axlet::ElementPtr paste = app ? pointelle::pasteMenuItem(*app) : nullptr;
                if (!paste)
                    return QVariant();
                return QStringList { axlet::title(*paste).value_or(QString()),
                    QString::number(axlet::cmdVirtualKey(*paste).value_or(0)) };
            },
            [&](std::optional<QVariant> result) {
                answer = std::move(result);
                done = true;
            });
        while (!done && timer.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (waitedMs)
            *waitedMs = timer.elapsed();
        EXPECT_TRUE(done);
        return answer;
    }

    test::TempHome home;
    test::FixtureApp fixture;
};

} // namespace

TEST_F(AccessibilityLookupX11, FindsThePasteItemOfAQtMenuBarAndNothingFromAHungApplication)
{
    // Qt applications register with the accessibility bus a moment after their window shows.
    std::optional<QVariant> answer;
    QElapsedTimer settle;
    settle.start();
    do {
        answer = lookUpPaste(2s);
    } while ((!answer || !answer->isValid()) && settle.elapsed() < 15000);
    ASSERT_TRUE(answer && answer->isValid()) << "no Paste item found in the fixture's menu bar";
    EXPECT_EQ(answer->toStringList(), (QStringList { QStringLiteral("Paste"), QString::number(Qt::Key_V) }));

    // A stopped application never answers: the lookup gives up at its bound without an item.
    ASSERT_EQ(::kill(pid_t(fixture.pid()), SIGSTOP), 0);
    qint64 waited = 0;
    const std::optional<QVariant> hung = lookUpPaste(500ms, &waited);
    ::kill(pid_t(fixture.pid()), SIGCONT);
    // Either the bound passed first (none) or a call into the stopped application timed out and the
    // job found nothing (an empty answer); never the item.
    EXPECT_TRUE(!hung || !hung->isValid());
    EXPECT_LT(waited, 3000);
}
