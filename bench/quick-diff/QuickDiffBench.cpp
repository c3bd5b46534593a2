// The quick command panel's rows while a long rewrite streams in: a 2,000-line context and an answer
// of the markers around a 2,000-line rewrite with a fifth of its lines changed, fed to the real view
// model in 10,000 pieces, one per millisecond.
//
// F is one difference of the whole answer (what recomputing per piece would cost each time); U is the
// main thread's time spent on rows per piece: the main thread's CPU time over the stream, less the same
// stream fed to a model whose answer never starts a rewrite (no rows to make). R = U / F.

#include "Velmora/Bots/RewritePrompt.h"
#include "Velmora/QuickCommand/CMDKViewModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using velmora::quickcommand::CMDKViewModel;

namespace {

constexpr int kLines = 2000;
constexpr int kPieces = 10000;

double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

QString line(int i, bool changed)
{
    return QStringLiteral("%1 %2 the quick brown fox jumps over the lazy dog %3")
        .arg(changed ? QStringLiteral("Changed line") : QStringLiteral("Line"))
        .arg(i)
        .arg(i * 7919 % 1000);
}

struct Run {
    double mainCpu = 0; // seconds of main-thread CPU over the whole stream
    double longestStallMs = 0;
    double lastPieceToRowsMs = 0;
    QList<CMDKViewModel::DiffString> rows;
};

// Feeds `answer` in pieces, one per millisecond, and waits for the rows of the whole answer.
Run stream(const QString& context, const QString& answer,
    const std::optional<QList<CMDKViewModel::DiffString>>& expected)
{
    CMDKViewModel model;
    model.setContext(context);
    model.setAnswerForTesting(QString(), true);

    std::vector<QString> pieces;
    const qsizetype size = (answer.size() + kPieces - 1) / kPieces;
    for (qsizetype at = 0; at < answer.size(); at += size)
        pieces.push_back(answer.mid(at, size));

    Run run;
    QEventLoop loop;
    size_t next = 0;
    QElapsedTimer wall;
    QElapsedTimer sinceTick;
    QElapsedTimer sinceLast;
    bool ended = false;

    // Gaps between the ticks of a 1 ms timer: how long the main thread was busy at a stretch.
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        run.longestStallMs = std::max(run.longestStallMs, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    feeder.setInterval(1);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        if (next < pieces.size()) {
            model.streamPieceForTesting(pieces[next++]);
            return;
        }
        feeder.stop();
        model.endStreamForTesting();
        ended = true;
        sinceLast.start();
        if (!expected)
            loop.quit();
    });
    QObject::connect(&model, &CMDKViewModel::diffLinesChanged, [&] {
        if (ended && expected && model.diffLines() == *expected) {
            run.lastPieceToRowsMs = sinceLast.nsecsElapsed() / 1e6;
            loop.quit();
        }
    });
    const double cpuStart = threadCpuSeconds();
    wall.start();
    sinceTick.start();
    probe.start();
    feeder.start();
    loop.exec();
    if (!expected) {
        // Let queued work settle the same way.
        QCoreApplication::processEvents();
    }
    run.mainCpu = threadCpuSeconds() - cpuStart;
    run.rows = model.diffLines();
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QStringList context;
    QStringList rewrite;
    for (int i = 0; i < kLines; ++i) {
        context << line(i, false);
        rewrite << line(i, i % 5 == 2);
    }
    const QString contextText = context.join(QLatin1Char('\n'));
    const QString answer = QStringLiteral("Here is the rewrite:\n") + velmora::bots::kSelectionStartMarker
        + QLatin1Char('\n') + rewrite.join(QLatin1Char('\n')) + QLatin1Char('\n')
        + velmora::bots::kSelectionEndMarker;

    // F: one difference of the whole answer, the median of a few.
    std::vector<double> full;
    std::optional<QList<CMDKViewModel::DiffString>> expected;
    for (int i = 0; i < 7; ++i) {
        const double start = threadCpuSeconds();
        expected = CMDKViewModel::rows(contextText, answer);
        full.push_back(threadCpuSeconds() - start);
    }
    std::sort(full.begin(), full.end());
    const double f = full[full.size() / 2];

    // The same stream with no start marker: appending and notifying without any rows.
    QString noRewrite = answer;
    noRewrite.replace(velmora::bots::kSelectionStartMarker, QStringLiteral("// Start of Something"));
    // A warm-up, then each form twice, keeping the cheaper run of each.
    stream(contextText, noRewrite, std::nullopt);
    Run baseline = stream(contextText, noRewrite, std::nullopt);
    Run measured = stream(contextText, answer, expected);
    const Run baseline2 = stream(contextText, noRewrite, std::nullopt);
    const Run measured2 = stream(contextText, answer, expected);
    if (baseline2.mainCpu < baseline.mainCpu)
        baseline = baseline2;
    if (measured2.mainCpu < measured.mainCpu)
        measured = measured2;

    const bool exact = measured.rows == *expected;
    const double u = std::max(0.0, measured.mainCpu - baseline.mainCpu) / kPieces;
    std::printf("lines: %d context, %d rewrite (%d changed); pieces: %d, one per ms\n", kLines, kLines,
        kLines / 5, kPieces);
    std::printf("F (one difference of the whole answer): %.3f ms\n", f * 1e3);
    std::printf("main-thread CPU over the stream: %.1f ms with rows, %.1f ms without\n",
        measured.mainCpu * 1e3, baseline.mainCpu * 1e3);
    std::printf("U (main-thread time on rows per piece): %.4f ms\n", u * 1e3);
    std::printf("longest main-thread stall: %.1f ms\n", measured.longestStallMs);
    std::printf("last piece to final rows: %.1f ms\n", measured.lastPieceToRowsMs);
    std::printf("final rows equal the rows of the whole answer: %s (%lld rows)\n", exact ? "yes" : "NO",
        static_cast<long long>(measured.rows.size()));
    std::printf("quick-diff-update-ratio: %.4f\n", u / f);
    return exact ? 0 : 1;
}
