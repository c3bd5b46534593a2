#include "Platform/Widgets/Markdown/MathTypesetter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

using namespace velmora::widgets;
using namespace std::chrono_literals;

namespace {

MathTypesetter::Result waitFor(MathTypesetter& typesetter, const QString& tex, bool display, int ms = 60000)
{
    QElapsedTimer timer;
    timer.start();
    auto result = typesetter.typeset(tex, display);
    while (result.status == MathTypesetter::Status::Pending && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        result = typesetter.typeset(tex, display);
    }
    return result;
}

} // namespace

TEST(MathTypesetterTest, MathJaxTypesetsOnItsWorkerAndCachesByFormulaAndMode)
{
    MathTypesetter typesetter;
    // The per-formula limit is not under test here, and a busy machine takes long over the first.
    typesetter.setTimeLimit(std::chrono::minutes(1));
    EXPECT_FALSE(typesetter.isStarted()) << "started by the first formula only";
    const QString tex = QStringLiteral("x = \\frac{-b \\pm \\sqrt{b^2-4ac}}{2a}");
    const auto inline_ = waitFor(typesetter, tex, false);
    ASSERT_EQ(inline_.status, MathTypesetter::Status::Ready);
    EXPECT_TRUE(inline_.svg.startsWith("<svg")) << inline_.svg.left(200).toStdString();
    EXPECT_TRUE(inline_.svg.contains("viewBox"));
    EXPECT_FALSE(inline_.svg.contains("<use")) << "glyphs are paths, not references";

    QSignalSpy finished(&typesetter, &MathTypesetter::formulaFinished);
    EXPECT_EQ(typesetter.typeset(tex, false).status, MathTypesetter::Status::Ready) << "cached";
    EXPECT_EQ(typesetter.typeset(tex, true).status, MathTypesetter::Status::Pending)
        << "display mode is its own entry";
    ASSERT_TRUE(finished.wait(60000));
    const auto display = typesetter.typeset(tex, true);
    ASSERT_EQ(display.status, MathTypesetter::Status::Ready);
    EXPECT_NE(display.svg, inline_.svg);
    EXPECT_EQ(typesetter.pendingCount(), 0);

    // TeX errors stay text instead of a red box.
    EXPECT_EQ(waitFor(typesetter, QStringLiteral("\\frac{"), false).status, MathTypesetter::Status::Failed);
    EXPECT_EQ(
        typesetter.typeset(QString(MathTypesetter::kMaxFormulaLength + 1, QLatin1Char('x')), false).status,
        MathTypesetter::Status::Failed);
}

TEST(MathTypesetterTest, ARunawayFormulaIsStoppedAndTheNextOneStillWorks)
{
    MathTypesetter typesetter(QStringLiteral(R"(
var velmoraTexToSvg = function (tex, display) {
  if (tex === "loop") { for (;;) {} }
  return "<svg viewBox=\"0 0 10 10\"></svg>";
};)"));
    typesetter.setTimeLimit(300ms);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(
        waitFor(typesetter, QStringLiteral("loop"), false, 20000).status, MathTypesetter::Status::Failed);
    EXPECT_LT(timer.elapsed(), 15000);
    EXPECT_EQ(waitFor(typesetter, QStringLiteral("fine"), false).status, MathTypesetter::Status::Ready);
}

TEST(MathTypesetterTest, DestroyingItMidFormulaReturnsPromptly)
{
    QElapsedTimer timer;
    timer.start();
    {
        MathTypesetter typesetter(QStringLiteral("var velmoraTexToSvg = function () { for (;;) {} };"));
        // Far beyond the bound below: only the shutdown itself may stop the formula.
        typesetter.setTimeLimit(std::chrono::minutes(5));
        typesetter.typeset(QStringLiteral("a"), false);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    }
    // The formula never ends: waiting it out would never return. The bound is only there to report
    // that sooner than the test's time-out, so it is generous for a loaded machine.
    EXPECT_LT(timer.elapsed(), 20000) << "the worker is interrupted, not waited out";
}
