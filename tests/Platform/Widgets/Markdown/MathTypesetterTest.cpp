#include "Platform/Widgets/Markdown/MathTypesetter.h"
#include "Platform/Foundation/Worker.h"
#include "tests/support/PlantedPipe.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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

// A restart shows the formulas of earlier runs typeset at once, read from the cache file, without
// starting MathJax; only what was typeset is kept, and only for the typesetter that made it.
TEST(MathTypesetterTest, FormulasOfAnEarlierRunAreReadyAtOnceFromTheCacheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("velmora/formulas.cache"));
    const QString script = QStringLiteral(R"(
var velmoraTexToSvg = function (tex, display) {
  if (tex === "fail") throw new Error("no");
  return "<svg viewBox=\"0 0 10 10\"><desc>" + tex + (display ? " D" : " I") + "</desc></svg>";
};)");
    {
        velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
        MathTypesetter first(script, file);
        ASSERT_EQ(waitFor(first, QStringLiteral("a+b"), false).status, MathTypesetter::Status::Ready);
        ASSERT_EQ(waitFor(first, QStringLiteral("c"), true).status, MathTypesetter::Status::Ready);
        ASSERT_EQ(waitFor(first, QStringLiteral("fail"), false).status, MathTypesetter::Status::Failed);
    }
    velmora::foundation::waitForWorkersForTesting();
    ASSERT_TRUE(QFile::exists(file)) << "written when the typesetter goes";
    {
        // The file is read on a worker: a formula asked for meanwhile waits for it, and is told ready
        // as soon as it is read, without MathJax.
        velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
        MathTypesetter again(script, file);
        QSignalSpy finished(&again, &MathTypesetter::formulaFinished);
        const auto result = waitFor(again, QStringLiteral("a+b"), false);
        EXPECT_EQ(result.status, MathTypesetter::Status::Ready);
        EXPECT_TRUE(result.svg.contains("a+b I")) << result.svg.toStdString();
        EXPECT_EQ(again.typeset(QStringLiteral("c"), true).status, MathTypesetter::Status::Ready);
        EXPECT_FALSE(again.isStarted()) << "MathJax is not needed for them";
        EXPECT_EQ(again.pendingCount(), 0);
        ASSERT_EQ(finished.size(), 1) << "the documents waiting for it are told";
        EXPECT_EQ(finished.first(), (QVariantList { QStringLiteral("a+b"), false }));
        EXPECT_EQ(again.typeset(QStringLiteral("c"), false).status, MathTypesetter::Status::Pending)
            << "the display mode is part of the key";
        EXPECT_EQ(again.typeset(QStringLiteral("fail"), false).status, MathTypesetter::Status::Pending)
            << "a failure is tried again";
    }

    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray bytes = stored.readAll();
    stored.close();
    struct Case {
        const char* what;
        QString script;
        QByteArray contents;
    };
    const Case cases[] = {
        { "another version of the typesetter", script + QStringLiteral("\n// 2"), bytes },
        { "a file cut short", script, bytes.left(bytes.size() - 20) },
        { "a file that is not a cache", script, QByteArray(4096, '\xff') },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(stored.open(QIODevice::WriteOnly | QIODevice::Truncate));
        stored.write(c.contents);
        stored.close();
        velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
        MathTypesetter other(c.script, file);
        EXPECT_EQ(other.typeset(QStringLiteral("a+b"), false).status, MathTypesetter::Status::Pending);
        EXPECT_EQ(waitFor(other, QStringLiteral("a+b"), false).status, MathTypesetter::Status::Ready);
    }
}

// The cache file is read the program's one way, on a worker: while the workers are busy the main
// thread does not read it itself (the formula waits), and once they are free the formula comes from
// the file.
TEST(MathTypesetterTest, TheCacheFileIsReadOnAWorkerNeverOnTheMainThread)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("formulas.cache"));
    const QString script = QStringLiteral(
        R"(var velmoraTexToSvg = function (tex) { return "<svg viewBox=\"0 0 10 10\"><desc>" + tex + "</desc></svg>"; };)");
    {
        velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
        MathTypesetter first(script, file);
        ASSERT_EQ(waitFor(first, QStringLiteral("a+b"), false).status, MathTypesetter::Status::Ready);
    }
    velmora::foundation::waitForWorkersForTesting();
    ASSERT_TRUE(QFile::exists(file));

    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // More than the render lane has threads: the read waits behind them.
    for (int i = 0; i < 4; ++i)
        velmora::foundation::runOnWorker(
            velmora::foundation::Worker::Render, nullptr,
            [gate] {
                std::unique_lock lock(gate->mutex);
                gate->opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
            },
            [](velmora::foundation::Outcome<void>) {});
    velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
    MathTypesetter again(script, file);
    EXPECT_EQ(again.typeset(QStringLiteral("a+b"), false).status, MathTypesetter::Status::Pending)
        << "the main thread read the file";
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    EXPECT_EQ(waitFor(again, QStringLiteral("a+b"), false).status, MathTypesetter::Status::Ready);
    EXPECT_FALSE(again.isStarted()) << "it came from the file";
}

// A cache file in a folder of its own, and a stand-in typesetter whose SVGs each take a sixth of the
// file's bound: five formulas fit, six do not.
class MathCacheFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    static QString name(int i) { return QStringLiteral("f%1").arg(i); }

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("formulas.cache"));
    const QString script = QStringLiteral(R"(
var velmoraTexToSvg = function (tex, display) {
  return "<svg viewBox=\"0 0 10 10\"><desc>" + tex + "x".repeat(%1) + "</desc></svg>";
};)")
                               .arg(MathTypesetter::kMaxCacheFileBytes / 6);
};

// The file keeps the most recently shown formulas within its bound (eight do not fit).
TEST_F(MathCacheFileTest, TheCacheFileKeepsTheRecentFormulasWithinItsBound)
{
    {
        velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
        MathTypesetter first(script, file);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(waitFor(first, name(i), false).status, MathTypesetter::Status::Ready) << i;
        // Shown again last, once the file has been written: the most recent of all, which the write
        // on closing keeps although nothing new was typeset since.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(file); }, 30000));
        EXPECT_EQ(first.typeset(name(0), false).status, MathTypesetter::Status::Ready);
    }
    EXPECT_LE(QFileInfo(file).size(), MathTypesetter::kMaxCacheFileBytes);
    velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
    MathTypesetter again(script, file);
    for (int i : { 0, 7, 6, 5, 4 })
        EXPECT_EQ(waitFor(again, name(i), false).status, MathTypesetter::Status::Ready) << i;
    EXPECT_FALSE(again.isStarted()) << "they came from the file";
    for (int i : { 1, 2, 3 })
        EXPECT_EQ(again.typeset(name(i), false).status, MathTypesetter::Status::Pending) << i;
}

// A formula read from the file and shown again is its most recent, though nothing new was typeset in
// that run: the next run's new formula pushes out another.
TEST_F(MathCacheFileTest, AFormulaShownAgainFromTheFileStaysInIt)
{
    {
        velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
        MathTypesetter first(script, file);
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(waitFor(first, name(i), false).status, MathTypesetter::Status::Ready) << i;
    }
    {
        velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
        MathTypesetter second(script, file);
        EXPECT_EQ(waitFor(second, name(0), false).status, MathTypesetter::Status::Ready);
        EXPECT_FALSE(second.isStarted()) << "it came from the file";
    }
    {
        velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
        MathTypesetter third(script, file);
        ASSERT_EQ(waitFor(third, name(5), false).status, MathTypesetter::Status::Ready);
    }
    velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
    MathTypesetter fourth(script, file);
    for (int i : { 5, 0, 4, 3, 2 })
        EXPECT_EQ(waitFor(fourth, name(i), false).status, MathTypesetter::Status::Ready) << i;
    EXPECT_FALSE(fourth.isStarted()) << "they came from the file";
    EXPECT_EQ(fourth.typeset(name(1), false).status, MathTypesetter::Status::Pending);
}

// Someone else's doing at the file's path, a pipe or a link to the user's own file: the typesetter
// neither waits on it (the formulas come from the main thread), nor reads it, nor writes over it or
// through it, and the formulas are typeset all the same.
TEST_F(MathCacheFileTest, APipeOrALinkAtTheFilesPathIsLeftAlone)
{
    const QString letter = dir.filePath(QStringLiteral("letter.txt"));
    {
        QFile file(letter);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's own");
    }
    for (const bool pipe : { true, false }) {
        SCOPED_TRACE(pipe ? "a pipe" : "a link to the user's file");
        QFile::remove(file);
        std::optional<velmora::test::PlantedPipe> planted;
        if (pipe)
            planted.emplace(file);
        else
            ASSERT_TRUE(QFile::link(letter, file));
        {
            velmora::foundation::waitForWorkersForTesting(); // the last one's file saved
            MathTypesetter typesetter(script, file);
            ASSERT_EQ(waitFor(typesetter, name(0), false).status, MathTypesetter::Status::Ready);
        } // written as it goes
        if (planted) {
            EXPECT_FALSE(planted->unblockedAReader()) << "the typesetter waited on the pipe";
            EXPECT_TRUE(planted->isStillAPipe());
        } else {
            EXPECT_TRUE(QFileInfo(file).isSymLink());
            QFile stored(letter);
            ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
            EXPECT_EQ(stored.readAll(), QByteArray("the user's own")) << "written through the link";
        }
    }
}
