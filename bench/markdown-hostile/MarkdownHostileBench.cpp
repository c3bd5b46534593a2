// Answers shaped to freeze a Markdown renderer, each shown alone in the message list as a finished
// answer, with a timer pinging the UI thread every 5 ms. For each: the longest the UI thread went
// without answering the ping (the figure to keep under 250 ms), and of that the UI thread's own CPU
// time (the rest is waiting for a busy machine); the time until the answer is fully shown
// (formatted, highlighted, its images drawn, or all of its plain text added); the growth of
// resident memory; and what the caps made of it. The first rows are ordinary answers for scale.
//
//   scripts/bench markdown-hostile [filter]   (a filter runs only the cases whose name contains it)
#include "Velmora/MainWindow/MessageList/ChatMessagesModel.h"
#include "Velmora/MainWindow/MessageList/MessageBubbleDelegate.h"
#include "Velmora/MainWindow/MessageList/MessageListView.h"

#include "Platform/Widgets/Markdown/MarkdownDocument.h"
#include "Platform/Widgets/Markdown/MathTypesetter.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

using namespace velmora;

namespace {

// Keeps the first three fields, the load over 1, 5 and 15 minutes: "0.52 0.58 0.59 1/467 1234"
// gives "0.52 0.58 0.59". The result is empty when the file can't be opened.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly)
        ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
        : QString();
}

// Counts the calling thread alone, so both ends of a difference must be read on the same thread,
// here the UI thread. Time spent waiting for a processor doesn't count.
qint64 threadCpuNs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The kernel gives the figure in kB: "VmRSS: 204800 kB" loses its label, the first field is taken
// and 204800 / 1024 gives 200. A missing file or line gives -1.
double rssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// A question and its finished answer, as the chat's live messages.
class Exchange : public QAbstractListModel {
public:
    // Row 0 is the question and row 1 the answer; show() relies on this order when it asks for the
    // document of row 1.
    Exchange(QString question, QString answer)
        : m_texts { std::move(question), std::move(answer) }
    {
    }
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // These role numbers must stay in step with the names in roleNames().
        switch (role) {
        case Qt::UserRole + 1:
            return m_ids[index.row()];
        case Qt::UserRole + 2:
            return index.row() == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
        case Qt::UserRole + 3:
            return m_texts[index.row()];
        // The flags isStreaming, isViaAgent and stored are all false, which makes the row a
        // finished answer of the live chat.
        case Qt::UserRole + 4:
        case Qt::UserRole + 6:
        case Qt::UserRole + 7:
            return false;
        case Qt::UserRole + 5:
            return QString();
        }
        return {};
    }
    QHash<int, QByteArray> roleNames() const override
    {
        return { { Qt::UserRole + 1, "id" }, { Qt::UserRole + 2, "role" }, { Qt::UserRole + 3, "text" },
            { Qt::UserRole + 4, "isStreaming" }, { Qt::UserRole + 5, "viaAgent" },
            { Qt::UserRole + 6, "isViaAgent" }, { Qt::UserRole + 7, "stored" } };
    }

private:
    // Created once per Exchange, so a row reports the same id on every call of data().
    QUuid m_ids[2] = { QUuid::createUuid(), QUuid::createUuid() };
    QString m_texts[2];
};

QString repeated(QStringView piece, qsizetype count)
{
    QString out;
    out.reserve(piece.size() * count);
    for (qsizetype i = 0; i < count; ++i)
        out += piece;
    return out;
}

QString table(qsizetype bytes, int columns)
{
    QString out = QStringLiteral("|") + repeated(u" h |", columns) + QStringLiteral("\n|")
        + repeated(u"---|", columns) + QLatin1Char('\n');
    const QString row = QStringLiteral("|") + repeated(u" 1 |", columns) + QLatin1Char('\n');
    // The header counts towards the size. With 520 * 1024 / 8 = 66,560 columns, the header and
    // delimiter lines alone take 532,484 characters, more than the 532,480 asked for, so a wide
    // table gets no body rows. With 4 columns each row adds 18 characters.
    while (out.size() < bytes)
        out += row;
    return out;
}

QString cCode(qsizetype bytes)
{
    QString out = QStringLiteral("```c\n");
    // The number makes each function different. The size is checked before a line is added, so the
    // block runs over by up to one line and the closing fence.
    for (int i = 0; out.size() < bytes; ++i)
        out += QStringLiteral("static int step_%1(struct state *s, const char *text) { /* %1 */ return "
                              "s->count[%1 %% 16] += strlen(text) > 4 ? 1 : 0; }\n")
                   .arg(i);
    return out + QStringLiteral("```\n");
}

QString ordinaryAnswer(int paragraphs)
{
    QString out = QStringLiteral("## An answer\n\n");
    for (int i = 0; i < paragraphs; ++i) {
        // The link differs in each paragraph but the formula repeats after ten: paragraph 13 links
        // to /13 and uses x_3. However long the answer, it has at most ten distinct formulas.
        out += QStringLiteral(
            "The model answers with **some** prose, a `call()`, a [link](https://example.org/%1) "
            "and a formula $x_%2^2 + y$. 回答里也有中文。\n\n")
                   .arg(i)
                   .arg(i % 10);
        // A list with a table follows paragraphs 2, 8, 14 and so on, and a code block paragraphs
        // 4, 10, 16, so even the 10-paragraph answer has both.
        if (i % 6 == 2)
            out += QStringLiteral("- one\n- two\n  - nested\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n");
        if (i % 6 == 4)
            out += QStringLiteral("```python\ndef f(x):\n    return [y * 2 for y in x]  # doubled\n```\n\n");
    }
    return out;
}

struct Case {
    const char* name;
    // Called only once the case has passed the filter, so skipped cases never build their text.
    std::function<QString()> make;
};

struct Result {
    double stallMs = 0;
    double busyMs = 0; // the UI thread's CPU time in its longest gap between pings
    double shownMs = 0;
    double rssGrowth = 0;
    // Stays false when the time limit in show() runs out first.
    bool done = false;
    QString form;
};

// Runs the event loop by hand until the answer is complete. The ping timer, the list and this loop
// share one thread, so whatever holds up the list also delays the ping, and the longest gap
// between two ticks is the stall.
Result show(const QString& answer)
{
    Result result;
    const double rssBefore = rssMiB();
    QElapsedTimer clock;
    clock.start();
    qint64 lastPing = 0;
    qint64 lastCpu = 0;
    qint64 worst = 0;
    qint64 worstCpu = 0;
    QTimer ping;
    ping.setTimerType(Qt::PreciseTimer);
    // Keeps the CPU time that belongs to the longest gap, not the largest CPU time. After gaps of
    // 5, 80 and 12 ms it holds 80 ms and what the thread used in those 80. An idle thread still
    // shows about 5 ms, the timer's interval.
    const auto tick = [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        if (now - lastPing > worst) {
            worst = now - lastPing;
            worstCpu = cpu - lastCpu;
        }
        lastPing = now;
        lastCpu = cpu;
    };
    // The slot refers to locals of this function. They are declared before the timer, so they
    // outlive it.
    QObject::connect(&ping, &QTimer::timeout, tick);
    ping.start(5);
    // The timer can't fire until events are processed, so the work of building and showing the
    // list falls into the first gap and is measured too.
    lastPing = clock.nsecsElapsed();
    lastCpu = threadCpuNs();

    // The model reads from this object and the view from the model, so they are created in this
    // order and the view goes first at the end.
    Exchange live(QStringLiteral("Please answer."), answer);
    messagelist::ChatMessagesModel model(&live);
    auto view = std::make_unique<messagelist::MessageListView>();
    view->resize(760, 900);
    view->setModel(&model);
    view->show();
    view->scrollToBottomSoon();

    widgets::MarkdownDocument* doc = nullptr;
    // 180 seconds in nanoseconds. It is checked only between turns of the loop, so one long event
    // can overrun it.
    const qint64 limit = 180LL * 1000 * 1000 * 1000;
    while (clock.nsecsElapsed() < limit) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        // Waits until the delegate has measured a row. If the cast gives null, the next turn tries
        // again.
        if (!doc && view->bubbleDelegate()->measuredRows() > 0)
            doc = qobject_cast<widgets::MarkdownDocument*>(
                view->bubbleDelegate()->documentFor(model.index(1, 0)));
        // Formulas are counted apart from rendering, so both must be finished before the answer
        // counts as shown.
        if (doc && !doc->isRendering() && doc->pendingFormulas() == 0) {
            result.done = true;
            break;
        }
    }
    // Taken before the settling turns below, so their 200 ms aren't part of it.
    result.shownMs = double(clock.nsecsElapsed()) / 1e6;
    // A few more turns: the rows measured again and painted.
    const qint64 settle = clock.nsecsElapsed() + 200LL * 1000 * 1000;
    while (clock.nsecsElapsed() < settle)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    // Closes the gap still open since the last ping; without it a stall at the very end would be
    // lost.
    tick();
    result.stallMs = double(worst) / 1e6;
    result.busyMs = double(worstCpu) / 1e6;
    // Read while the view is still alive, so its documents count. Memory the process already held
    // from earlier cases doesn't show as growth.
    result.rssGrowth = rssMiB() - rssBefore;
    if (doc) {
        const auto& r = doc->rendered();
        QStringList form;
        if (doc->isPlainText())
            form << QStringLiteral("plain text, %1 of %2 chars shown")
                        .arg(doc->characterCount())
                        .arg(answer.size());
        if (r.flattenedContainers)
            form << QStringLiteral("%1 deep lists/quotes flattened").arg(r.flattenedContainers);
        if (r.tablesAsText)
            form << QStringLiteral("%1 tables as text").arg(r.tablesAsText);
        if (r.plainCodeBlocks)
            form << QStringLiteral("%1 code blocks plain").arg(r.plainCodeBlocks);
        if (!r.images.isEmpty())
            form << QStringLiteral("%1 image(s), %2 px").arg(r.images.size()).arg(r.imagePixels);
        if (r.refusedImages)
            form << QStringLiteral("%1 images refused").arg(r.refusedImages);
        if (!r.formulas.isEmpty())
            form << QStringLiteral("%1 formulas").arg(r.formulas.size());
        // Formulas and images are listed as well as caps, so "formatted" appears only for an
        // answer with none of these.
        result.form = form.isEmpty() ? QStringLiteral("formatted") : form.join(QStringLiteral("; "));
    }
    view.reset();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // The variables must be set before the application starts, so that settings and caches go to
    // the temporary directory and not to the user's own.
    QTemporaryDir home;
    for (const char* var : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        qputenv(var, (home.path() + QLatin1Char('/') + QLatin1String(var)).toUtf8());
    QApplication app(argc, argv);
    // Case-sensitive: "table" runs the four table cases.
    const QString filter = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    // A few hundred bytes of source that would need 52 million pixels, about 208 MB at 4 bytes
    // each, if drawn whole.
    const QByteArray tallSvg = "<svg xmlns='http://www.w3.org/2000/svg' width='520' height='100000'>"
                               "<rect width='520' height='100000' fill='teal'/></svg>";
    const Case cases[] = {
        { "ordinary answer, 3 KB", [] { return ordinaryAnswer(10); } },
        { "ordinary answer, 60 KB", [] { return ordinaryAnswer(200); } },
        { "ordinary answer, 125 KB", [] { return ordinaryAnswer(420); } },
        { "list nested 5,000 deep (20 KB)",
            [] { return repeated(u"- ", 5000) + QStringLiteral("x\n") + repeated(u"- ", 5000); } },
        { "quotes nested 5,000 deep", [] { return repeated(u"> ", 5000) + QStringLiteral("x"); } },
        { "list indented a level a line, 120 KB",
            [] {
                QString s;
                // Line i is indented by 2 * i spaces, so the text grows with the square of the
                // depth: 348 lines reach 120 KB, the last one indented by 694 spaces.
                for (int i = 0; s.size() < 120 * 1024; ++i)
                    s += QString(2 * i, QLatin1Char(' ')) + QStringLiteral("- item\n");
                return s;
            } },
        { "1 MB of \\[", [] { return repeated(u"\\[", 512 * 1024); } },
        { "200 KB of \\[", [] { return repeated(u"\\[", 100 * 1024); } },
        { "120 KB of \\[", [] { return repeated(u"\\[", 60 * 1024); } },
        { "1 MB of $", [] { return QString(1024 * 1024, QLatin1Char('$')); } },
        { "120 KB of \"$a \"", [] { return repeated(u"$a ", 40 * 1024); } },
        { "120 KB of \"$x$ \" (distinct formulas)",
            [] {
                // Every subscript is new, so no typeset result can serve twice; 120 KB holds
                // 11,166 formulas.
                QString s;
                for (int i = 0; s.size() < 120 * 1024; ++i)
                    s += QStringLiteral("$x_{%1}$ ").arg(i);
                return s;
            } },
        { "5 MB table", [] { return table(5 * 1024 * 1024, 4); } },
        { "520 KB wide table", [] { return table(520 * 1024, 520 * 1024 / 8); } },
        { "120 KB table", [] { return table(120 * 1024, 4); } },
        { "120 KB wide table", [] { return table(120 * 1024, 120 * 1024 / 8); } },
        { "tall data: SVG (520 x 100,000)",
            [&] {
                return QStringLiteral("![tall](data:image/svg+xml;base64,%1)")
                    .arg(QString::fromLatin1(tallSvg.toBase64()));
            } },
        { "formula \\rule{400em}{400em}", [] { return QStringLiteral("$$\\rule{400em}{400em}$$"); } },
        { "560 KB of C", [] { return cCode(560 * 1024); } },
        { "120 KB of C", [] { return cCode(120 * 1024); } },
        { "40 KB line of \" in erlang",
            [] {
                // All 40,960 quotes are on one line, so the highlighter gets no line end at which
                // to pause.
                return QStringLiteral("```erlang\n") + QString(40 * 1024, QLatin1Char('"'))
                    + QStringLiteral("\n```\n");
            } },
        { "120 KB line of \" as prose", [] { return QString(120 * 1024, QLatin1Char('"')); } },
    };

    // MathJax starts with the first formula; start it before measuring.
    widgets::MathTypesetter::shared().typeset(QStringLiteral("x"), false);
    // Typesetting finishes through the event loop, so the loop has to turn here.
    while (widgets::MathTypesetter::shared().pendingCount() > 0)
        QApplication::processEvents(QEventLoop::AllEvents, 20);

    // Fonts, the first window, the languages of the highlighter: once, before measuring.
    show(ordinaryAnswer(10));

    std::printf("%-40s %9s %9s %9s %8s  %s\n", "case", "stall ms", "(cpu ms)", "shown ms", "rss MiB", "form");
    double worstStall = 0;
    double worstBusy = 0;
    for (const Case& c : cases) {
        if (!filter.isEmpty() && !QString::fromUtf8(c.name).contains(filter))
            continue;
        // Built outside show(), so making the text isn't measured.
        const QString answer = c.make();
        const Result r = show(answer);
        // The two maxima are independent and may come from different cases.
        worstStall = std::max(worstStall, r.stallMs);
        worstBusy = std::max(worstBusy, r.busyMs);
        std::printf("%-40s %9.1f %9.1f %9.1f %8.1f  %s%s\n", c.name, r.stallMs, r.busyMs, r.shownMs,
            r.rssGrowth, r.done ? "" : "NOT DONE: ", qPrintable(r.form));
        // Shows each row at once, even through a pipe, and keeps it if a later case crashes.
        std::fflush(stdout);
    }
    std::printf("worst-stall-ms: %.1f (ui thread cpu %.1f); load average %s\n", worstStall, worstBusy,
        qPrintable(loadAverage()));
    return 0;
}
