// Answers shaped to make rendering slow or large: each must come out bounded in structure, with
// what passed a cap shown as text.
#include "Platform/Foundation/Localizer.h"
#include "Platform/Widgets/Markdown/BoundedImage.h"
#include "Platform/Widgets/Markdown/CodeHighlighter.h"
#include "Platform/Widgets/Markdown/MarkdownDocument.h"
#include "Platform/Widgets/Markdown/MathTypesetter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QImage>
#include <QRegularExpression>
#include <QTextBlock>
#include <QUrl>

using namespace velmora::widgets;

namespace {

QString repeated(QStringView piece, qsizetype count)
{
    QString out;
    // Some callers build several megabytes, so the whole length is reserved once.
    out.reserve(piece.size() * count);
    for (qsizetype i = 0; i < count; ++i)
        out += piece;
    return out;
}

// How deep lists and quotes nest in rendered HTML.
int nestingDepth(const QString& html)
{
    // The last character class accepts a tag with or without attributes and keeps out longer names
    // that merely start alike.
    static const QRegularExpression tag(QStringLiteral("<(/?)(ul|ol|blockquote)[ >]"));
    int depth = 0, deepest = 0;
    for (auto it = tag.globalMatch(html); it.hasNext();) {
        const auto m = it.next();
        // The first group is empty for an opening tag and holds the slash for a closing one. A
        // quote inside a list runs 1, 2, 1, 0 and gives 2.
        depth += m.captured(1).isEmpty() ? 1 : -1;
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

// The document takes in its workers' results through the event loop, so the loop has to run here;
// sleeping would not get it further. After 30 seconds it gives up and returns false, which fails
// the caller's assertion instead of hanging the run.
bool waitUntilRendered(const MarkdownDocument& doc)
{
    QElapsedTimer timer;
    timer.start();
    while (doc.isRendering() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return !doc.isRendering();
}

// A "MathJax" that answers at once; "\rule{400em}{400em}" gets an SVG of that size, as MathJax's.
const char* const kStubScript = R"(
var velmoraTexToSvg = function (tex, display) {
  var size = tex.indexOf("\\rule") === 0 ? 400000 : 1000;
  return '<svg xmlns="http://www.w3.org/2000/svg" width="' + size / 1000 + 'em" height="' + size / 1000
    + 'em" viewBox="0 -' + size + ' ' + size + ' ' + size + '"><rect x="0" y="-' + size + '" width="'
    + size + '" height="' + size + '" fill="currentColor"/></svg>';
};
)";

} // namespace

TEST(HostileMarkdownTest, NestingIsCappedAndTheContentKept)
{
    QString indented; // a list nested one level deeper on each line
    // Line i is indented by 2 * i spaces: item0 starts at column 0 and item59 at column 118.
    for (int i = 0; i < 60; ++i)
        indented += QString(2 * i, QLatin1Char(' ')) + QStringLiteral("- item%1\n").arg(i);
    struct Case {
        const char* name;
        QString markdown;
        // A word from the innermost content. It must still be in the HTML once the containers
        // around it are limited.
        const char* keeps;
    };
    const Case cases[] = {
        { "a list nested 5,000 deep on one line", repeated(u"- ", 5000) + QStringLiteral("deepest"),
            "deepest" },
        { "quotes nested 5,000 deep", repeated(u"> ", 5000) + QStringLiteral("deepest"), "deepest" },
        { "numbered lists", repeated(u"1. ", 3000) + QStringLiteral("deepest"), "deepest" },
        { "a list indented one level per line", indented, "item59" },
        { "quotes and lists, line after line",
            repeated(u"> - ", 40) + QStringLiteral("a\n") + repeated(u"> - ", 40) + QStringLiteral("deepest"),
            "deepest" },
    };
    // The defaults, so the depth checked below is the one that applies when a caller sets nothing.
    const MarkdownRenderOptions options;
    for (const auto& c : cases) {
        const RenderedMarkdown out = renderMarkdown(c.markdown, options);
        EXPECT_LE(nestingDepth(out.html), options.maxNestingDepth) << c.name;
        EXPECT_TRUE(out.html.contains(QLatin1String(c.keeps))) << c.name;
    }
    const RenderedMarkdown flattened = renderMarkdown(indented, options);
    // The renderer reports that it flattened something, and the loop below then looks for all 60
    // items, not only the deepest.
    EXPECT_GE(flattened.flattenedContainers, 1);
    for (int i = 0; i < 60; ++i)
        EXPECT_TRUE(flattened.html.contains(QStringLiteral("item%1").arg(i))) << i;
    // A thematic break of spaced dashes is not a chain of list markers.
    EXPECT_TRUE(renderMarkdown(repeated(u"- ", 40), options).html.contains(QLatin1String("<hr />")));
}

TEST(HostileMarkdownTest, TablesPastTheCellCapShowAsTheirText)
{
    const MarkdownRenderOptions options;
    // Builds a header row, the delimiter row that makes it a table, and then the body rows. The
    // cells of body row r all hold the text r0, r1 and so on, which lets the checks below look for
    // r1. Without outer pipes a row is only its cells joined by pipes.
    const auto table = [](int rows, int columns, bool outerPipes = true) {
        const QString edge = outerPipes ? QStringLiteral("|") : QString();
        const auto row = [&](const QString& cell) {
            QStringList cells;
            for (int i = 0; i < columns; ++i)
                cells << cell;
            return edge + cells.join(QLatin1Char('|')) + edge + QLatin1Char('\n');
        };
        QString out = row(QStringLiteral(" hdr ")) + row(QStringLiteral("---"));
        for (int r = 0; r < rows; ++r)
            out += row(QStringLiteral(" r%1 ").arg(r));
        return out;
    };
    // Header cells count as well, so 3 rows of 4 columns give (3 + 1) * 4 = 16.
    const auto cells = [](const QString& html) {
        return html.count(QLatin1String("<td>")) + html.count(QLatin1String("<th>"));
    };
    struct Case {
        const char* name;
        QString markdown;
        // How many tables the renderer should report as turned into text because of a cap.
        int tablesAsText;
        // An upper bound for the whole answer, not for one table.
        qsizetype cellsAtMost;
    };
    // In the pair of tables the first has 101 * 5 = 505 cells and stays, while the second would
    // add 1,005 and becomes text. The wide table expects 0 twice: no cells come out, yet it is not
    // reported as turned into text either. The last case has one column more than the column cap
    // and does get reported.
    const Case cases[] = {
        { "a small table", table(3, 4), 0, 16 },
        { "a tall table", table(2000, 4), 1, 0 },
        { "a table under the cap, then one that would pass it",
            table(100, 5) + QLatin1Char('\n') + table(200, 5), 1, 505 },
        { "a wide table", table(2, 2000), 0, 0 },
        { "a table one column wider than the cap", table(2, options.maxTableColumns + 1, false), 1, 0 },
    };
    for (const auto& c : cases) {
        const RenderedMarkdown out = renderMarkdown(c.markdown, options);
        EXPECT_EQ(out.tablesAsText, c.tablesAsText) << c.name;
        EXPECT_LE(cells(out.html), c.cellsAtMost) << c.name;
        // Checked for each case, so a table that lost its cells must still show both body and
        // header text.
        EXPECT_TRUE(out.html.contains(QLatin1String("r1"))) << c.name << ": the text is kept";
        EXPECT_TRUE(out.html.contains(QLatin1String("hdr"))) << c.name << ": the header row too";
    }
}

TEST(HostileMarkdownTest, HighlightingStopsAtItsBudget)
{
    const QString quotes(40 * 1024, QLatin1Char('"'));
    // The two inputs pass the budget in different ways: the quotes as one line of 40,960
    // characters, this one as 6,000 lines of 48 characters, 288,000 in all.
    const QString c = repeated(u"    int value = compute(42, \"text\"); /* step */\n", 6000);
    const qsizetype full = MarkdownRenderOptions().highlightBudget;
    // highlight() works on this through the pointer: it lowers what is left and counts the blocks
    // it refused.
    CodeHighlighter::Budget budget { full };
    EXPECT_GT(CodeHighlighter::cost(quotes), full) << "a line costs the square of its length";
    EXPECT_GT(CodeHighlighter::cost(c), full);
    EXPECT_FALSE(CodeHighlighter::highlight(quotes, QStringLiteral("erlang"), &budget)
                     .contains(QLatin1String("<font")));
    EXPECT_EQ(budget.overBudget, 1);
    // A refused block must not use up the budget, or a small block after it would lose its colours
    // too. The rendered answer below relies on this.
    EXPECT_EQ(budget.left, full) << "nothing spent on what stays plain";

    const QString small = QStringLiteral("int main() { return 0; }\n");
    // The small block comes last, after the two that are refused. The C texts end in a newline, so
    // their closing fences follow directly; the quotes do not and need one in the template.
    const RenderedMarkdown out = renderMarkdown(
        QStringLiteral("```erlang\n%1\n```\n\n```c\n%2```\n\n```c\n%3```\n").arg(quotes, c, small));
    EXPECT_EQ(out.plainCodeBlocks, 2);
    EXPECT_TRUE(out.html.contains(QLatin1String("<font"))) << "the small block is still highlighted";
    EXPECT_TRUE(out.html.contains(QLatin1String("compute(42"))) << "plain code is kept";
}

TEST(HostileMarkdownTest, LongRunsWithoutABreakGetOne)
{
    struct Case {
        const char* name;
        QString text;
        // Whether the text is HTML, where a tag counts as nothing and an entity as one character.
        bool html;
        int breaks;
    };
    const QString zwsp(QChar(0x200B));
    // With a limit of 1,024, a run of 3,000 is broken after 1,024 and again after 2,048, and the
    // last 952 need nothing: 2 breaks. The 1,500 visible letters and the 1,500 entities need one
    // each. Prose needs none, as its spaces already let a line wrap.
    const Case cases[] = {
        { "prose", repeated(u"word ", 1000), false, 0 },
        { "a run of quotes", QString(3000, QLatin1Char('"')), false, 2 },
        { "tags are not counted",
            QStringLiteral("<p>") + repeated(u"<b>a</b>", 1500) + QStringLiteral("</p>"), true, 1 },
        { "an entity is one character", repeated(u"&quot;", 1500), true, 1 },
        { "a formula's placeholder is never split",
            QString(1023, QLatin1Char('x')) + QStringLiteral("\uE001") + QStringLiteral("12\uE002"), true,
            1 },
    };
    for (const auto& c : cases) {
        const QString out = detail::breakLongRuns(c.text, 1024, c.html);
        EXPECT_EQ(out.count(zwsp), c.breaks) << c.name;
        QString back = out;
        // Taking the breaks out must give the input back, so nothing else was added, lost or
        // moved.
        EXPECT_EQ(back.remove(zwsp), c.text) << c.name;
    }
    // Even with a limit of 1 the four characters of a placeholder stay together; split, it could
    // no longer be matched to its formula.
    EXPECT_TRUE(detail::breakLongRuns(QStringLiteral("x\uE00112\uE002"), 1, true)
                    .contains(QStringLiteral("\uE00112\uE002")));
}

TEST(HostileMarkdownTest, ImagesAreCappedByPixelCount)
{
    struct Case {
        const char* name;
        QSizeF natural;
        // The expected size in the text. An invalid QSize means that there is nothing to draw.
        QSize logical;
    };
    // The wide image shrinks by ten, from 5200 to 520. The tall one is held by its height: 4096 /
    // 100000 * 520 is 21.3, so 21 wide. The huge square ends at the width limit in both
    // directions.
    const Case cases[] = {
        { "small", QSizeF(40, 30), QSize(40, 30) },
        { "wide", QSizeF(5200, 100), QSize(520, 10) },
        { "tall", QSizeF(520, 100000), QSize(21, 4096) },
        { "huge both ways", QSizeF(1e7, 1e7), QSize(520, 520) },
        { "infinite", QSizeF(qInf(), 10), QSize() },
        { "empty", QSizeF(0, 10), QSize() },
    };
    for (const auto& c : cases) {
        const ImageFit fit = fitImage(c.natural);
        EXPECT_EQ(fit.logical, c.logical) << c.name;
        // Also asked of the sizes that were refused, whose count must not come out large.
        EXPECT_LE(fit.pixelCount(), kMaxImagePixels) << c.name;
    }
    // 212 bytes that claim 520 × 100,000 pixels.
    const QByteArray tallSvg = "<svg xmlns='http://www.w3.org/2000/svg' width='520' height='100000'>"
                               "<rect width='520' height='100000' fill='red'/></svg>";
    const RenderedMarkdown out = renderMarkdown(
        QStringLiteral("![tall](data:image/svg+xml;base64,%1)").arg(QString::fromLatin1(tallSvg.toBase64())));
    ASSERT_EQ(out.images.size(), 1);
    // Measured on the image that was really drawn, as the size written in the HTML says nothing
    // about the memory used. The product is taken in qsizetype so that it cannot overflow an int.
    EXPECT_LE(qsizetype(out.images[0].width()) * out.images[0].height(), kMaxImagePixels);
    EXPECT_FALSE(out.images[0].isNull());
    // The same 21 by 4096 as in the tall case above, now through the whole renderer.
    EXPECT_TRUE(out.html.contains(QLatin1String("width=\"21\" height=\"4096\""))) << out.html.toStdString();

    // Past the answer's own budget the rest show as their description.
    const QByteArray squareSvg = "<svg xmlns='http://www.w3.org/2000/svg' width='520' height='520'>"
                                 "<rect width='520' height='520' fill='red'/></svg>";
    const RenderedMarkdown many = renderMarkdown(repeated(
        QStringLiteral("![s](data:image/svg+xml;base64,%1) ").arg(QString::fromLatin1(squareSvg.toBase64())),
        10));
    EXPECT_LE(many.imagePixels, MarkdownRenderOptions().maxImagePixels);
    // Each of the ten is either drawn or counted as refused; none may vanish without a trace.
    EXPECT_EQ(many.images.size() + many.refusedImages, 10);
    // Shows that the budget was really reached, since the bound on pixels alone would also hold
    // with no image drawn.
    EXPECT_GE(many.refusedImages, 2);
}

TEST(HostileMarkdownTest, FormulasAreDrawnWithinThePixelCaps)
{
    MathTypesetter typesetter(QString::fromUtf8(kStubScript));
    MarkdownDocument doc(nullptr, &typesetter);
    // Nine distinct giant rules: the answer's pixels hold seven at the image cap.
    QString markdown;
    // The heights run from 400em to 408em to make nine different formulas. The stub looks only at
    // how the TeX begins, so they all come back at the same giant size.
    for (int i = 0; i < 9; ++i)
        markdown += QStringLiteral("$\\rule{400em}{%1em}$ and ").arg(400 + i);
    doc.setMarkdownText(markdown);
    QElapsedTimer timer;
    timer.start();
    // Two stages have to finish: the typesetter answers the formulas, then a worker draws the
    // images. Waiting for one alone could stop between them.
    while ((doc.pendingFormulas() > 0 || doc.isRendering()) && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(doc.pendingFormulas(), 0);
    ASSERT_TRUE(waitUntilRendered(doc));
    QStringList images;
    // Collects the image names in reading order; the images themselves are fetched by name further
    // down.
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                images << it.fragment().charFormat().toImageFormat().name();
    ASSERT_EQ(images.size(), 7) << "the rest are past the answer's pixels and show as TeX";
    // The last of the nine, 400 + 8 = 408, must be among those left as TeX.
    EXPECT_TRUE(doc.toPlainText().contains(QStringLiteral("\\rule{400em}{408em}")));
    qsizetype pixels = 0;
    for (const QString& name : images) {
        const QImage image = doc.resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
        // A blank placeholder would also meet the pixel caps, so the width shows that a real
        // drawing arrived.
        EXPECT_GT(image.width(), 1) << "drawn";
        EXPECT_LE(qsizetype(image.width()) * image.height(), kMaxImagePixels);
        pixels += qsizetype(image.width()) * image.height();
    }
    EXPECT_LE(pixels, MarkdownDocument::kMaxAnswerImagePixels);
}

TEST(HostileMarkdownTest, AnAnswerLongerThanAnyRealOneShowsAsPlainTextWithANote)
{
    MathTypesetter typesetter(QString::fromUtf8(kStubScript));
    // Shared by the whole process, so the language set for each case has to be taken back at the
    // end of the test.
    auto& localizer = velmora::foundation::Localizer::shared();
    struct Case {
        const char* name;
        QString markdown;
        const char* language;
        // How the note in the first block begins. Its wording depends on whether the answer is
        // shown whole or cut.
        const char* noteStart;
        // True if all of the answer is shown, unformatted; false if only its beginning is.
        bool whole;
    };
    // A row is 18 characters with its newline, so the division gives about 5 MB of rows.
    const QString table = QStringLiteral("| a | b | c | d |\n|---|---|---|---|\n")
        + repeated(u"| 1 | 2 | 3 | 4 |\n", 5 * 1024 * 1024 / 18);
    // Each opener is two characters, so half the limit plus one is just over it. That is short
    // enough to show whole, but full of unclosed formulas.
    const QString openers = repeated(u"\\[", MarkdownDocument::kMaxMarkdownLength / 2 + 1);
    // A model caught in a loop: every line costs a block, so these show by their lines.
    const QString blankLines(5 * 1024 * 1024, QLatin1Char('\n'));
    const QString shortLines = repeated(u"xx\n", 5 * 1024 * 1024 / 3);
    const Case cases[] = {
        { "a 5 MB table", table, "en", "This answer is too long to format or to show in full", false },
        { "5 MB of blank lines", blankLines, "en", "This answer is too long to format or to show in full",
            false },
        { "5 MB of short lines", shortLines, "en", "This answer is too long to format or to show in full",
            false },
        { "formula openers just over the limit", openers, "en", "This answer is too long to format, so",
            true },
        { "in Chinese", openers, "zh-Hans", "此回答过长", true },
    };
    for (const auto& c : cases) {
        // Set before the text goes in, so that the note is made in this language.
        localizer.setPreferredLanguagesForTesting({ QString::fromLatin1(c.language) });
        MarkdownDocument doc(nullptr, &typesetter);
        int rebuilt = 0;
        QObject::connect(&doc, &MarkdownDocument::rebuilt, [&] { ++rebuilt; });
        doc.setMarkdownText(c.markdown);
        EXPECT_TRUE(doc.isPlainText()) << c.name;
        // No event has run since the text was set, so only the first slice can be there. The 1,000
        // is slack on top of it.
        EXPECT_LE(doc.characterCount(), MarkdownDocument::kPlainSlice + 1000)
            << c.name << ": added in slices";
        EXPECT_LE(doc.blockCount(), MarkdownDocument::kPlainSliceLines + 2) << c.name << ": of a few lines";
        // The remaining slices arrive while the event loop runs; the checks from here on see the
        // finished document.
        ASSERT_TRUE(waitUntilRendered(doc)) << c.name;
        EXPECT_GE(rebuilt, 1) << c.name << ": each slice is announced";
        EXPECT_EQ(doc.markdownText(), c.markdown) << c.name << ": the answer itself is untouched";
        EXPECT_TRUE(doc.begin().text().startsWith(QString::fromUtf8(c.noteStart)))
            << c.name << ": " << doc.begin().text().toStdString();
        // Shown in blocks of a bounded length: long lines are cut, runs get a zero-width space.
        qsizetype longestBlock = 0;
        for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
            longestBlock = std::max(longestBlock, qsizetype(block.length()));
        // The allowance covers one zero-width space per 1,024 characters, plus a little for the
        // separator that QTextBlock::length() includes.
        EXPECT_LE(
            longestBlock, MarkdownDocument::kMaxPlainBlock + MarkdownDocument::kMaxPlainBlock / 1024 + 2)
            << c.name;
        EXPECT_LE(doc.blockCount(), MarkdownDocument::kMaxPlainLines + 2) << c.name;
        // Skips the note. The first block's length includes its separator, so the rest starts
        // exactly at the second block.
        QString shown = doc.toPlainText().mid(doc.begin().length());
        shown.remove(QChar(0x200B));
        shown.remove(QLatin1Char('\n'));
        // For a cut answer the document itself says how much it shows, and the text must be
        // exactly that beginning.
        QString expected
            = c.whole ? c.markdown : c.markdown.left(MarkdownDocument::plainShownLength(c.markdown));
        // Newlines are dropped on both sides, because cutting long lines adds blocks the answer
        // did not have.
        EXPECT_EQ(shown, expected.remove(QLatin1Char('\n'))) << c.name;
        EXPECT_FALSE(typesetter.isStarted()) << c.name << ": no formula is typeset";
    }
    // An empty list takes the override back, so tests that run later do not get Chinese text.
    localizer.setPreferredLanguagesForTesting({});
}

TEST(HostileMarkdownTest, OnlyTheTextOutsideDataImagesCountsTowardsTheLengthThatIsFormatted)
{
    constexpr qsizetype kLimit = MarkdownDocument::kMaxMarkdownLength;
    // Of an image, "![i" and ")" count; from "](data:" to the data's end does not.
    const QString image
        = QStringLiteral("![i](data:image/png;base64,") + QString(1000, QLatin1Char('A')) + u')';
    const auto text = [](qsizetype length) { return QString(length, QLatin1Char('a')); };
    struct Case {
        const char* name;
        QString markdown;
        bool plain;
    };
    // An image adds 4 to the count, so limit - 4 plus an image is exactly at the limit and limit -
    // 3 is one past it. The 200 repeats count 604 each, 120,800 in all, although the text is
    // 325,600 long. The image without an end counts in full: limit - 100 + 27 + 200 is 127 too
    // many.
    const Case cases[] = {
        { "at the limit", text(kLimit), false },
        { "one past it", text(kLimit + 1), true },
        { "at the limit with an image's data past it", text(kLimit - 4) + image, false },
        { "one past it with an image's data", text(kLimit - 3) + image, true },
        { "an image after the limit counts nothing back", text(kLimit + 1) + image, true },
        { "images all along", repeated(QString(text(600) + image), 200), false },
        { "an image in capitals",
            text(kLimit - 4) + QString(image).replace(QLatin1String("data:"), QLatin1String("DATA:")),
            false },
        { "an image without its end counts whole",
            text(kLimit - 100) + QStringLiteral("![i](data:image/png;base64,")
                + QString(200, QLatin1Char('A')),
            true },
    };
    for (const Case& c : cases) {
        MarkdownDocument doc;
        doc.setMarkdownText(c.markdown);
        // Asked without running the event loop, so the choice has to be made within
        // setMarkdownText().
        EXPECT_EQ(doc.isPlainText(), c.plain) << c.name;
    }
}

TEST(HostileMarkdownTest, ALongAnswerShowsItsBeginningWhileAWorkerFormatsTheWhole)
{
    MathTypesetter typesetter(QString::fromUtf8(kStubScript));
    MarkdownDocument doc(nullptr, &typesetter);
    int rebuilt = 0;
    QObject::connect(&doc, &MarkdownDocument::rebuilt, [&] { ++rebuilt; });
    // The heading and the code block mark the two ends, so the checks can tell a formatted
    // beginning from the whole.
    const QString markdown = QStringLiteral("# First\n\n") + repeated(u"Some **prose** here.\n\n", 2000)
        + QStringLiteral("```c\nint last(void);\n```\n");
    doc.setMarkdownText(markdown);
    EXPECT_TRUE(doc.isRendering());
    EXPECT_TRUE(doc.toPlainText().startsWith(QLatin1String("First")));
    // Holds only as long as no event has run, since the worker's result is put in by the event
    // loop.
    EXPECT_FALSE(doc.toPlainText().contains(QLatin1String("int last"))) << "only the beginning so far";
    ASSERT_TRUE(waitUntilRendered(doc));
    EXPECT_EQ(rebuilt, 1);
    EXPECT_TRUE(doc.toPlainText().contains(QLatin1String("int last(void);")));
    EXPECT_FALSE(doc.toPlainText().contains(QLatin1String("**")));

    // A newer text wins over a render still on its way.
    doc.setMarkdownText(markdown + QStringLiteral("\nthe end"));
    // Replaces the text while the render for the longer one is under way. The short text is
    // formatted within the call, so nothing is pending afterwards.
    doc.setMarkdownText(QStringLiteral("short"));
    EXPECT_FALSE(doc.isRendering());
    QElapsedTimer timer;
    timer.start();
    // The older render's watcher is a child of the document. Waiting until none is left makes sure
    // that the late result has come back, and so had its chance to overwrite the short text.
    while (!doc.findChildren<QFutureWatcherBase*>().isEmpty() && timer.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Deferred deletes can stay queued when processEvents() is called outside a running loop,
        // so they are delivered by hand; otherwise the watchers might not go away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ASSERT_TRUE(doc.findChildren<QFutureWatcherBase*>().isEmpty()) << "the older render came back";
    EXPECT_EQ(doc.toPlainText().trimmed(), QStringLiteral("short"));
}
