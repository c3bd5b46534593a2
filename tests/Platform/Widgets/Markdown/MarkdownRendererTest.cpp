/*
 * Checks what the markdown renderer builds by reading the finished document back, not by comparing
 * pictures. A test sets the text on a MarkdownDocument and runs the event loop until its workers
 * are done; inspect() then walks the blocks and fragments for links, images, tables and coloured
 * code. Formulas go through a typesetter with a small stub script, so they take the path from TeX
 * to SVG to image without MathJax itself. Further cases cover which images are loaded, which links
 * may be opened and which languages are highlighted.
 */
#include "Platform/Widgets/Markdown/CodeHighlighter.h"
#include "Platform/Widgets/Markdown/LinkPolicy.h"
#include "Platform/Widgets/Markdown/MarkdownDocument.h"
#include "Platform/Widgets/Markdown/MathTypesetter.h"
#include "tests/fakes/FakeHttpServer.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QTest>
#include <QTextBlock>
#include <QTextTable>

using namespace velmora::widgets;

namespace {

// Draws the document once, which makes it load the images it refers to.
void paint(QTextDocument& doc)
{
    // The width comes first, because the height asked for on the next line follows from the line
    // wrapping. At least 10 pixels keep the image valid for an empty document.
    doc.setTextWidth(500);
    QImage image(500, std::max(10, int(doc.size().height())), QImage::Format_ARGB32);
    QPainter painter(&image);
    doc.drawContents(&painter);
}

struct Fragments {
    bool table = false;
    bool strikeOut = false;
    // Stretches of code in a colour other than the plain text's. Tests ask only whether there are
    // any, as their number depends on the highlighter.
    int coloredCodeFragments = 0;
    QStringList anchors;
    // Resource names, to be passed to resource() to get the image.
    QStringList images;
};

Fragments inspect(const QTextDocument& doc)
{
    Fragments out;
    // Code in black counts as uncoloured.
    const QColor text(Qt::black);
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QTextCharFormat format = f.charFormat();
            if (format.fontStrikeOut())
                out.strikeOut = true;
            if (format.isAnchor())
                out.anchors << format.anchorHref();
            if (format.isImageFormat())
                out.images << format.toImageFormat().name();
            // A fixed pitch or a font family of its own marks a fragment as code, so coloured
            // prose such as a link is not counted. The foreground is looked at only if the format
            // sets one.
            if (format.fontFixedPitch() || format.fontFamilies().isValid()) {
                if (format.hasProperty(QTextFormat::ForegroundBrush) && format.foreground().color() != text)
                    ++out.coloredCodeFragments;
            }
        }
    }
    // Looks at the direct children of the root frame, so a table inside a list or another table
    // would not be reported.
    for (QTextFrame* frame : doc.rootFrame()->childFrames())
        if (auto* table = qobject_cast<QTextTable*>(frame); table && table->rows() * table->columns() > 1)
            out.table = true; // a code block is a box of one cell
    return out;
}

// Runs the event loop while the document's workers finish, as a view showing it would.
bool waitUntilRendered(const MarkdownDocument& doc)
{
    // Gives up after 30 seconds and returns false, so a stuck worker fails the test instead of
    // hanging it.
    QElapsedTimer timer;
    timer.start();
    while (doc.isRendering() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return !doc.isRendering();
}

// A typesetter whose "MathJax" answers at once with a small SVG, so documents get their images.
const char* const kStubScript = R"(
var velmoraTexToSvg = function (tex, display) {
  return '<svg xmlns="http://www.w3.org/2000/svg" width="2ex" height="1ex" viewBox="0 -750 1000 1000">'
    + '<rect x="0" y="-750" width="1000" height="1000" fill="currentColor"/></svg>';
};
)";

} // namespace

TEST(MarkdownRendererTest, DocumentsHoldWhatTheMarkdownSays)
{
    // One typesetter for all the cases, so the check after the loop covers every document.
    MathTypesetter typesetter(QString::fromUtf8(kStubScript));
    struct Case {
        const char* markdown;
        const char* plainContains;
        // Text that must be gone, usually the markup itself; null skips the check.
        const char* plainLacks;
        bool table;
        bool strikeOut;
        bool coloredCode;
        // A link that must be present, or null if none is required.
        const char* anchor;
    };
    // The TypeScript and YAML blocks keep their text but expect no colour, as the alias table has
    // no language file for them. Raw HTML must appear as typed, and dollar signs in prices or code
    // must not start a formula.
    const Case cases[] = {
        { "| a | b |\n|---|---|\n| 1 | 2 |", "1", "|", true, false, false, nullptr },
        { "~~gone~~ kept", "gone kept", "~", false, true, false, nullptr },
        { "- [x] done\n- [ ] todo", "☑ done", "[x]", false, false, false, nullptr },
        { "- [ ] todo", "☐ todo", "[ ]", false, false, false, nullptr },
        { "see https://example.org/x now", "https://example.org/x", nullptr, false, false, false,
            "https://example.org/x" },
        { "```c++\nint main() { return 0; }\n```", "int main() { return 0; }", "```", false, false, true,
            nullptr },
        { "```rust\nfn main() { let x = 1; }\n```", "fn main()", nullptr, false, false, true, nullptr },
        { "```typescript\nconst a: number = 1;\n```", "const a: number = 1;", nullptr, false, false, false,
            nullptr },
        { "```yaml\nkey: value\n```", "key: value", nullptr, false, false, false, nullptr },
        { "Some <b>bold</b> and <script>alert(1)</script>", "Some <b>bold</b> and <script>alert(1)</script>",
            nullptr, false, false, false, nullptr },
        { "<div align=\"center\">\n<img src=x onerror=y>\n</div>", "<img src=x onerror=y>", nullptr, false,
            false, false, nullptr },
        { "It costs $5 and $10.", "It costs $5 and $10.", nullptr, false, false, false, nullptr },
        { "Code `$x_1$` stays", "$x_1$", nullptr, false, false, false, nullptr },
        { "```\n$$a_b$$\n```", "$$a_b$$", nullptr, false, false, false, nullptr },
        { "[click](javascript:alert(1))", "click", nullptr, false, false, false, nullptr },
    };
    for (const auto& c : cases) {
        MarkdownDocument doc(nullptr, &typesetter);
        doc.setMarkdownText(QString::fromUtf8(c.markdown));
        ASSERT_TRUE(waitUntilRendered(doc)) << c.markdown;
        const QString plain = doc.toPlainText();
        const Fragments f = inspect(doc);
        EXPECT_TRUE(plain.contains(QString::fromUtf8(c.plainContains)))
            << c.markdown << "\n=> " << plain.toStdString();
        if (c.plainLacks)
            EXPECT_FALSE(plain.contains(QString::fromUtf8(c.plainLacks)))
                << c.markdown << "\n=> " << plain.toStdString();
        EXPECT_EQ(f.table, c.table) << c.markdown;
        EXPECT_EQ(f.strikeOut, c.strikeOut) << c.markdown;
        EXPECT_EQ(f.coloredCodeFragments > 0, c.coloredCode) << c.markdown;
        if (c.anchor)
            EXPECT_TRUE(f.anchors.contains(QString::fromUtf8(c.anchor))) << c.markdown;
        // Asked of each case, not only of the one with a script link.
        for (const QString& href : f.anchors)
            EXPECT_FALSE(href.startsWith(QLatin1String("javascript"))) << c.markdown;
    }
    EXPECT_FALSE(typesetter.isStarted()) << "no formula, no MathJax";
}

TEST(MarkdownRendererTest, FormulasShowAsTextUntilTypesetThenAsImages)
{
    MathTypesetter typesetter(QString::fromUtf8(kStubScript));
    MarkdownDocument doc(nullptr, &typesetter);
    int rebuilt = 0;
    QObject::connect(&doc, &MarkdownDocument::rebuilt, [&] { ++rebuilt; });
    doc.setMarkdownText(QStringLiteral("Inline $a_1$ and\n\n$$\\sum_k k$$\n\nand $a_1$ again"));
    EXPECT_TRUE(typesetter.isStarted());
    // Occurrences are counted, not distinct formulas: the inline one appears twice and the display
    // one once.
    EXPECT_EQ(doc.pendingFormulas(), 3);
    EXPECT_TRUE(doc.toPlainText().contains(QStringLiteral("$a_1$")));
    QElapsedTimer timer;
    timer.start();
    // Stops at the first rebuild and not when rendering ends, to catch the state in between: the
    // formulas are typeset, but their images are still being drawn.
    while (rebuilt == 0 && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(rebuilt, 1) << "one rebuild for the burst";
    EXPECT_EQ(doc.pendingFormulas(), 0);
    EXPECT_FALSE(doc.toPlainText().contains(QStringLiteral("$a_1$")));
    EXPECT_TRUE(doc.isRendering()) << "the images are drawn on a worker";
    ASSERT_TRUE(waitUntilRendered(doc));
    paint(doc);
    const Fragments f = inspect(doc);
    // One image per occurrence, so the repeated formula gives two.
    ASSERT_EQ(f.images.size(), 3);
    const QVariant image = doc.resource(QTextDocument::ImageResource, QUrl(f.images[0]));
    ASSERT_TRUE(image.canConvert<QImage>());
    EXPECT_GT(image.value<QImage>().width(), 1) << "drawn, not the blank that stands in for it";
}

TEST(MarkdownRendererTest, RemoteAndLocalImagesAreNeverRead)
{
    velmora::test::FakeHttpServer server;
    MathTypesetter typesetter(QString::fromUtf8(kStubScript));
    MarkdownDocument doc(nullptr, &typesetter);
    // The text below uses this address in four ways: as an image with a description, one without,
    // a raw HTML tag, and an image inside a link.
    const QString remote = server.url(QStringLiteral("/track.png")).toString();
    doc.setMarkdownText(QStringLiteral("![the chart](%1)\n\n![secret](file:///etc/passwd)\n\n![](%1)\n\n"
                                       "<img src=\"%1\">\n\n[![x](%1)](%1)")
                            .arg(remote));
    paint(doc);
    // A fetch the paint had started would reach the server before a request sent after it: wait for
    // ours, then it must be the only one.
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> after(manager.get(QNetworkRequest(server.url(QStringLiteral("/after")))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return after->isFinished(); }, 20000));
    // Stops here if the count is wrong, as first() on an empty list would be invalid.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().path, QByteArray("/after"));
    const Fragments f = inspect(doc);
    EXPECT_TRUE(f.images.isEmpty());
    EXPECT_TRUE(f.anchors.contains(remote)) << "a remote image shows as a link to it";
    const QString plain = doc.toPlainText();
    EXPECT_TRUE(plain.contains(QStringLiteral("the chart")));
    EXPECT_TRUE(plain.contains(QStringLiteral("secret")));
    EXPECT_TRUE(plain.contains(remote)) << "an image without alt text shows its address";

    // Even a resource name that reaches the document some other way is refused.
    EXPECT_FALSE(doc.resource(QTextDocument::ImageResource, QUrl(remote)).isValid());
    EXPECT_FALSE(
        doc.resource(QTextDocument::ImageResource, QUrl(QStringLiteral("file:///etc/hostname"))).isValid());
    // A path starting with a colon names a file built into the program, so even the application's
    // own icons are not reachable through a document.
    EXPECT_FALSE(doc.resource(QTextDocument::ImageResource, QUrl(QStringLiteral(":/velmora/icons/plus.svg")))
                     .isValid());
    EXPECT_EQ(server.requests().size(), 1);
}

TEST(MarkdownRendererTest, DataImagesLoadUnderTheCap)
{
    MathTypesetter typesetter(QString::fromUtf8(kStubScript));
    // Width and height differ, so a swapped size would be noticed.
    QImage pixel(4, 3, QImage::Format_RGB32);
    pixel.fill(Qt::red);
    QByteArray png;
    {
        // The buffer is closed at the end of this block, before the bytes are encoded.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        pixel.save(&buffer, "PNG");
    }
    // The SVG refers to a local file. The blue rectangle comes after it and covers it, so the
    // centre must be blue whatever becomes of the reference.
    const QString svg = QString::fromLatin1(QByteArray(
        "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='10' "
        "height='10'><image xlink:href='file:///etc/hostname' width='5' height='5'/>"
        "<rect width='10' height='10' fill='blue'/></svg>")
                                                .toBase64());
    // Four base64 characters make three bytes, so twice the cap in characters decodes to one and a
    // half times the cap.
    const QString huge = QString(MarkdownDocument::kMaxDataImageBytes * 2, QLatin1Char('A'));
    MarkdownDocument doc(nullptr, &typesetter);
    doc.setMarkdownText(
        QStringLiteral("![png](data:image/png;base64,%1) ![svg](data:image/svg+xml;base64,%2) "
                       "![big](data:image/png;base64,%3)")
            .arg(QString::fromLatin1(png.toBase64()), svg, huge));
    EXPECT_TRUE(doc.isRendering()) << "images are drawn on a worker";
    ASSERT_TRUE(waitUntilRendered(doc));
    paint(doc);
    const Fragments f = inspect(doc);
    ASSERT_EQ(f.images.size(), 2) << "the one over the cap shows as its description";
    EXPECT_TRUE(doc.toPlainText().contains(QStringLiteral("🖼 big")));
    EXPECT_EQ(doc.rendered().refusedImages, 1);
    const QImage first = doc.resource(QTextDocument::ImageResource, QUrl(f.images[0])).value<QImage>();
    // An image this small keeps its own size and is not enlarged.
    EXPECT_EQ(first.size(), QSize(4, 3));
    const QImage second = doc.resource(QTextDocument::ImageResource, QUrl(f.images[1])).value<QImage>();
    ASSERT_FALSE(second.isNull());
    // Shows that the SVG was really drawn and is not a blank of the right size.
    EXPECT_EQ(second.pixelColor(second.width() / 2, second.height() / 2), QColor(Qt::blue));
}

TEST(MarkdownRendererTest, LinksOpenOnlyForSafeSchemes)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://example.org/a?b=c", true },
        { "http://example.org/", false },
        { "http://127.0.0.1:8080/x", true },
        { "http://localhost/x", true },
        { "http://LocalHost/x", true },
        { "http://[::1]:3000/", true },
        { "http://127.0.0.1.evil.example/", false },
        { "mailto:someone@example.org", true },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "ftp://example.org/", false },
        { "velmora://ott?ott=x", false },
        { "https:///nohost", false },
    };
    for (const auto& [url, openable] : cases)
        EXPECT_EQ(isOpenableLink(QUrl(QString::fromUtf8(url))), openable) << url;
}

TEST(MarkdownRendererTest, FenceLanguagesGoThroughTheAliasTable)
{
    // Only the first word of the fence's info counts, in any case, so "Python title=x.py" gives
    // python.lang. An unknown name gives an empty string instead of a file name built from it, and
    // so a path in the fence leads nowhere.
    const std::pair<const char*, const char*> cases[] = {
        { "c++", "cpp.lang" },
        { "cpp", "cpp.lang" },
        { "rust", "rust.lang" },
        { "js", "javascript.lang" },
        { "sh", "sh.lang" },
        { "bash", "sh.lang" },
        { "shell", "sh.lang" },
        { "py", "python.lang" },
        { "Python title=x.py", "python.lang" },
        { "typescript", "" },
        { "yaml", "" },
        { "toml", "" },
        { "dockerfile", "" },
        { "../../etc/passwd", "" },
        { "", "" },
    };
    for (const auto& [info, file] : cases)
        EXPECT_EQ(CodeHighlighter::languageFile(QString::fromUtf8(info)), QString::fromUtf8(file)) << info;
    // Code in a language without a file is still escaped for HTML, and its final newline is
    // dropped.
    EXPECT_EQ(CodeHighlighter::highlight(QStringLiteral("a < b && c\n"), QStringLiteral("yaml")),
        QStringLiteral("a &lt; b &amp;&amp; c"));
}
