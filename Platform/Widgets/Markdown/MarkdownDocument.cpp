#include "Platform/Widgets/Markdown/MarkdownDocument.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Widgets/Markdown/MathTypesetter.h"
#include "Platform/Widgets/Markdown/SvgSanitizer.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QPalette>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>

#include <mutex>
#include <utility>

namespace velmora::widgets {

namespace {

using foundation::L;
using foundation::LF;

QColor blend(const QColor& a, const QColor& b, qreal t)
{
    return QColor::fromRgbF(a.redF() * (1 - t) + b.redF() * t, a.greenF() * (1 - t) + b.greenF() * t,
        a.blueF() * (1 - t) + b.blueF() * t);
}

MarkdownRenderOptions renderOptions()
{
    const QPalette palette = QGuiApplication::palette();
    MarkdownRenderOptions options;
    options.maxFormulaLength = MathTypesetter::kMaxFormulaLength;
    options.maxImagePixels = MarkdownDocument::kMaxAnswerImagePixels;
    options.codeBackground = blend(palette.color(QPalette::Base), palette.color(QPalette::Text), 0.08).name();
    options.tableBorder = blend(palette.color(QPalette::Base), palette.color(QPalette::Text), 0.25).name();
    return options;
}

// What formatting an answer costs goes with its length, but for its data: images: they are drawn
// on a worker and laid out as one character each. Whether that passes `limit`, read no further than
// the limit needs: an answer may be tens of megabytes, and its document is made on the UI thread.
bool formattedLongerThan(const QString& markdown, qsizetype limit)
{
    static const QLatin1String dataUrl("](data:");
    const QStringView text(markdown);
    qsizetype counted = 0; // characters outside data: URLs so far
    qsizetype from = 0;
    for (;;) {
        // Only a URL that starts before the count passes the limit can keep it below.
        const qsizetype reach = limit - counted + 1;
        const qsizetype at
            = text.mid(from, reach + dataUrl.size() - 1).indexOf(dataUrl, 0, Qt::CaseInsensitive);
        if (at < 0)
            return counted + (text.size() - from) > limit;
        counted += at;
        const qsizetype close = text.indexOf(QLatin1Char(')'), from + at);
        if (close < 0)
            return counted + (text.size() - from - at) > limit;
        from = close;
    }
}

// The beginning of a long answer, shown while the whole is formatted: up to a line's end, and
// before an image whose data would be cut.
QString beginningOf(const QString& markdown, qsizetype length)
{
    qsizetype cut = markdown.lastIndexOf(QLatin1Char('\n'), length - 1);
    if (cut <= 0)
        cut = length;
    const qsizetype image = markdown.lastIndexOf(QLatin1String("](data:"), cut, Qt::CaseInsensitive);
    if (image >= 0) {
        const qsizetype close = markdown.indexOf(QLatin1Char(')'), image);
        if (close < 0 || close >= cut)
            cut = std::max<qsizetype>(0, markdown.lastIndexOf(QLatin1String("!["), image));
    }
    return markdown.left(cut);
}

// Plain text in blocks that layout can take one at a time: it lays a block out whole whenever it
// grows, so a long line is cut, after a blank where there is one, every few thousand characters.
QString inShortBlocks(const QString& text, qsizetype maxBlock)
{
    QString out;
    qsizetype copied = 0;
    qsizetype lineStart = 0;
    qsizetype lastBlank = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\n')) {
            lineStart = i + 1;
            lastBlank = -1;
            continue;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t'))
            lastBlank = i;
        if (i - lineStart < maxBlock)
            continue;
        qsizetype cut = lastBlank > lineStart + maxBlock / 2 ? lastBlank + 1 : i;
        if (cut == i && text[i].isLowSurrogate())
            --cut;
        out += QStringView(text).mid(copied, cut - copied);
        out += QLatin1Char('\n');
        copied = cut;
        lineStart = cut;
        lastBlank = -1;
    }
    if (copied == 0)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

// The viewBox of MathJax's SVG, in thousandths of an em.
QSizeF viewBoxSize(const QByteArray& svg)
{
    static const QRegularExpression box(
        QStringLiteral(R"(viewBox="\s*[-\d.]+\s+[-\d.]+\s+([\d.]+)\s+([\d.]+)\s*")"));
    const auto m = box.match(QString::fromUtf8(svg.left(600)));
    if (!m.hasMatch())
        return {};
    return { m.captured(1).toDouble(), m.captured(2).toDouble() };
}

// MathJax's em, in pixels: a little above the text's size, as its glyphs run smaller than the UI font's.
qreal fontPixelSize(const QFont& font)
{
    return QFontInfo(font).pixelSize() * 1.1;
}

QString formulaKey(const MathFormula& formula, const ImageFit& fit)
{
    return QStringLiteral("%1%2x%3|%4")
        .arg(formula.display ? QLatin1Char('D') : QLatin1Char('I'))
        .arg(fit.pixels.width())
        .arg(fit.pixels.height())
        .arg(formula.tex);
}

// Shown in the place of a formula until it is drawn: nothing.
const QImage& blankImage()
{
    static const QImage image = [] {
        QImage blank(1, 1, QImage::Format_ARGB32_Premultiplied);
        blank.fill(Qt::transparent);
        return blank;
    }();
    return image;
}

} // namespace

MarkdownDocument::MarkdownDocument(QObject* parent, MathTypesetter* typesetter)
    : QTextDocument(parent)
    , m_typesetter(typesetter ? typesetter : &MathTypesetter::shared())
{
    setDefaultStyleSheet(defaultStyleSheet());
    setDocumentMargin(0);
    setUndoRedoEnabled(false);
    connect(
        m_typesetter.data(), &MathTypesetter::formulaFinished, this, &MarkdownDocument::onFormulaFinished);
}

MarkdownDocument::~MarkdownDocument()
{
    // A render not yet started is dropped; one running finishes on its worker, unseen.
    m_wantedRender->store(0);
}

QString MarkdownDocument::defaultStyleSheet()
{
    const QPalette palette = QGuiApplication::palette();
    const QColor text = palette.color(QPalette::Text);
    const QColor base = palette.color(QPalette::Base);
    const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    return QStringLiteral("a { color: %1; text-decoration: none; }"
                          "code { font-family: '%2'; background-color: %3; }"
                          "pre { font-family: '%2'; }"
                          "th { background-color: %3; }"
                          "blockquote { color: %4; }")
        .arg(palette.color(QPalette::Link).name(), fixed, blend(base, text, 0.07).name(),
            blend(base, text, 0.6).name());
}

void MarkdownDocument::setMarkdownText(const QString& markdown, qsizetype wholeLength)
{
    m_markdown = markdown;
    m_wholeLength = wholeLength;
    ++m_generation;
    m_wantedRender->store(0);
    m_rendering = false;
    m_plain = false;
    m_plainLeft.clear();
    if (wholeLength > markdown.size() || formattedLongerThan(markdown, kMaxMarkdownLength)) {
        showPlainText();
        return;
    }
    const MarkdownRenderOptions options = renderOptions();
    MarkdownRenderOptions immediate = options;
    immediate.highlightBudget = kImmediateHighlightBudget;
    immediate.immediate = true;
    if (markdown.size() <= kMaxImmediateLength) {
        m_rendered = renderMarkdown(markdown, immediate);
    } else {
        m_rendered = renderMarkdown(beginningOf(markdown, kMaxImmediateLength), immediate);
        m_rendered.deferred = true;
    }
    const bool deferred = m_rendered.deferred;
    build();
    if (deferred)
        startRender(options);
}

void MarkdownDocument::startRender(const MarkdownRenderOptions& options)
{
    m_rendering = true;
    const quint64 generation = m_generation;
    m_wantedRender->store(generation);
    foundation::runOnWorker(
        foundation::Worker::Render, this,
        [wanted = m_wantedRender, generation, markdown = m_markdown,
            options]() -> foundation::Outcome<RenderedMarkdown> {
            if (wanted->load() != generation)
                return foundation::Outcome<RenderedMarkdown>::failure(
                    QStringLiteral("The text changed, or its document went, before the render began."));
            return foundation::Outcome<RenderedMarkdown>::success(renderMarkdown(markdown, options));
        },
        [this, generation](foundation::Outcome<RenderedMarkdown> rendered) {
            if (generation != m_generation || !rendered)
                return;
            m_rendering = false;
            m_rendered = std::move(rendered.value());
            build();
            emit rebuilt();
        });
}

qsizetype MarkdownDocument::pieceEnd(QStringView text, qsizetype from, qsizetype length, qsizetype lines)
{
    const qsizetype end = std::min(text.size(), from + length);
    qsizetype at = from;
    for (qsizetype counted = 0; counted < lines; ++counted) {
        at = text.indexOf(QLatin1Char('\n'), at);
        if (at < 0 || at >= end)
            return end;
        ++at;
    }
    return at;
}

qsizetype MarkdownDocument::plainShownLength(QStringView text)
{
    return pieceEnd(text, 0, kMaxPlainLength, kMaxPlainLines);
}

void MarkdownDocument::showPlainText()
{
    m_plain = true;
    m_rendered = {};
    m_pendingFormulas = 0;
    m_formulaKeys.clear();
    m_formulaImages.clear();
    m_shownFormulas.clear();
    m_typesetting.clear();
    const qsizetype shown = plainShownLength(m_markdown);
    const qsizetype whole = std::max(m_markdown.size(), m_wholeLength);
    const QLocale locale;
    const QString note = shown < whole ? LF(QStringLiteral("markdown_plain_text_part_format"),
                             { locale.toString(shown), locale.toString(whole) })
                                       : L(QStringLiteral("markdown_plain_text"));
    clear();
    QTextCursor cursor(this);
    QTextCharFormat noteFormat;
    noteFormat.setFontItalic(true);
    const QPalette palette = QGuiApplication::palette();
    noteFormat.setForeground(blend(palette.color(QPalette::Base), palette.color(QPalette::Text), 0.6));
    cursor.insertText(note, noteFormat);
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    m_plainLeft = detail::breakLongRuns(
        inShortBlocks(m_markdown.left(shown), kMaxPlainBlock), detail::kMaxUnbrokenRun, false);
    appendPlainSlice();
}

void MarkdownDocument::appendPlainSlice()
{
    qsizetype take = std::min(kPlainSlice, m_plainLeft.size());
    if (take < m_plainLeft.size()) {
        const qsizetype eol = m_plainLeft.lastIndexOf(QLatin1Char('\n'), take - 1);
        if (eol >= take / 2)
            take = eol + 1;
        else if (m_plainLeft[take - 1].isHighSurrogate())
            --take;
    }
    // Short lines cost by their number, not their characters.
    take = pieceEnd(m_plainLeft, 0, take, kPlainSliceLines);
    QTextCursor cursor(this);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(m_plainLeft.left(take));
    m_plainLeft.remove(0, take);
    if (m_plainLeft.isEmpty())
        return;
    QTimer::singleShot(0, this, [this, generation = m_generation] {
        if (generation != m_generation || m_plainLeft.isEmpty())
            return;
        appendPlainSlice();
        emit rebuilt();
    });
}

void MarkdownDocument::build()
{
    QElapsedTimer timer;
    timer.start();
    m_pendingFormulas = 0;
    m_formulaKeys.clear();
    m_shownFormulas.clear();
    m_typesetting.clear();
    m_formulaPixelsLeft = kMaxAnswerImagePixels - m_rendered.imagePixels;
    QString html = m_rendered.html;
    QList<FormulaDrawing> toDraw;
    if (!m_rendered.formulas.isEmpty()) {
        static const QRegularExpression mark(QStringLiteral("\uE001(\\d+)\uE002"));
        const qreal em = fontPixelSize(defaultFont());
        QString out;
        qsizetype last = 0;
        auto it = mark.globalMatch(html);
        while (it.hasNext()) {
            const auto m = it.next();
            out += QStringView(html).mid(last, m.capturedStart() - last);
            last = m.capturedEnd();
            const qsizetype index = m.captured(1).toLongLong();
            if (index >= m_rendered.formulas.size())
                continue;
            const MathFormula& formula = m_rendered.formulas[index];
            const auto result = m_typesetter ? m_typesetter->typeset(formula.tex, formula.display)
                                             : MathTypesetter::Result { MathTypesetter::Status::Failed, {} };
            ImageFit fit;
            if (result.status == MathTypesetter::Status::Ready) {
                if (const QString key = admitFormula(formula, result.svg, em, fit, toDraw); !key.isEmpty()) {
                    m_formulaKeys.insert(index, key);
                    out += QStringLiteral(
                        "<img src=\"velmora-math:%1\" width=\"%2\" height=\"%3\" align=\"middle\" />")
                               .arg(index)
                               .arg(fit.logical.width())
                               .arg(fit.logical.height());
                    continue;
                }
            }
            const QString source = formula.source.toHtmlEscaped();
            if (result.status != MathTypesetter::Status::Pending) {
                out += source;
                continue;
            }
            // Marked by its title, to be found and replaced when typeset.
            ++m_pendingFormulas;
            m_typesetting.insert(formula.source, index);
            out += QStringLiteral("<span title=\"%1\">%1</span>").arg(source);
        }
        out += QStringView(html).mid(last);
        html = std::move(out);
    }
    // Only the images this text shows are kept.
    for (auto it = m_formulaImages.begin(); it != m_formulaImages.end();)
        it = m_shownFormulas.contains(it.key()) || it->isNull() ? std::next(it) : m_formulaImages.erase(it);
    setHtml(html);
    if (!toDraw.isEmpty())
        drawFormulas(std::move(toDraw));
    m_lastBuildMs = timer.elapsed();
}

QString MarkdownDocument::admitFormula(
    const MathFormula& formula, const QByteArray& svg, qreal em, ImageFit& fit, QList<FormulaDrawing>& toDraw)
{
    fit = fitImage(viewBoxSize(svg) / 1000.0 * em);
    if (!fit.isValid())
        return {};
    const QString key = formulaKey(formula, fit);
    const auto drawn = m_formulaImages.constFind(key);
    if (drawn != m_formulaImages.constEnd() && drawn->isNull())
        return {}; // could not be drawn
    if (!m_shownFormulas.contains(key)) {
        if (fit.pixelCount() > m_formulaPixelsLeft)
            return {};
        m_shownFormulas.insert(key);
        m_formulaPixelsLeft -= fit.pixelCount();
        if (drawn == m_formulaImages.constEnd() && !m_drawing.contains(key))
            toDraw.append({ key, svg, fit });
    }
    return key;
}

void MarkdownDocument::placeTypesetFormulas()
{
    if (m_plain || m_typesetting.isEmpty())
        return;
    struct Spot {
        int position;
        int length;
        QString source;
        int count = 1;
        bool typeset = false;
        QTextImageFormat image;
    };
    QList<Spot> spots;
    for (QTextBlock block = begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QString source = fragment.charFormat().toolTip();
            if (!source.isEmpty() && m_typesetting.contains(source) && !fragment.charFormat().isImageFormat())
                spots.append({ fragment.position(), fragment.length(), source });
        }
    }
    // In reading order, so that the first formulas have the answer's pixels first.
    const qreal em = fontPixelSize(defaultFont());
    QList<FormulaDrawing> toDraw;
    int pending = 0;
    QSet<QString> done;
    for (Spot& spot : spots) {
        const qsizetype index = m_typesetting.value(spot.source);
        const MathFormula& formula = m_rendered.formulas[index];
        const auto result = m_typesetter ? m_typesetter->typeset(formula.tex, formula.display)
                                         : MathTypesetter::Result { MathTypesetter::Status::Failed, {} };
        // Equal formulas side by side share one fragment.
        spot.count = std::max(1, spot.length / int(std::max<qsizetype>(1, spot.source.size())));
        if (result.status == MathTypesetter::Status::Pending) {
            pending += spot.count;
            continue;
        }
        done.insert(spot.source);
        ImageFit fit;
        const QString key = result.status == MathTypesetter::Status::Ready
            ? admitFormula(formula, result.svg, em, fit, toDraw)
            : QString();
        if (key.isEmpty())
            continue; // stays TeX
        m_formulaKeys.insert(index, key);
        spot.typeset = true;
        spot.image.setName(QStringLiteral("velmora-math:%1").arg(index));
        spot.image.setWidth(fit.logical.width());
        spot.image.setHeight(fit.logical.height());
        spot.image.setVerticalAlignment(QTextCharFormat::AlignMiddle);
        spot.image.setToolTip(formula.source);
    }
    // From the end, so that the places still to come do not move; as one edit, so that the layout
    // redoes the lines from the first to the last once, not once for each formula.
    bool changed = false;
    QTextCursor cursor(this);
    cursor.beginEditBlock();
    for (auto spot = spots.crbegin(); spot != spots.crend(); ++spot) {
        if (!spot->typeset)
            continue;
        changed = true;
        cursor.setPosition(spot->position);
        cursor.setPosition(spot->position + spot->length, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        for (int i = 0; i < spot->count; ++i)
            cursor.insertImage(spot->image);
    }
    cursor.endEditBlock();
    m_pendingFormulas = pending;
    for (const QString& source : done)
        m_typesetting.remove(source);
    if (!toDraw.isEmpty())
        drawFormulas(std::move(toDraw));
    if (changed)
        emit rebuilt();
}

void MarkdownDocument::drawFormulas(QList<FormulaDrawing> drawings)
{
    using Drawn = QList<std::pair<QString, QImage>>;
    QStringList keys;
    for (const FormulaDrawing& d : drawings) {
        m_drawing.insert(d.key);
        keys.append(d.key);
    }
    const QColor color = QGuiApplication::palette().color(QPalette::Text);
    const auto draw = [drawings = std::move(drawings), color] {
        Drawn drawn;
        for (const FormulaDrawing& d : drawings)
            drawn.append({ d.key, rasterizeSvg(fixMathSvgForQt(d.svg, color), d.fit) });
        return drawn;
    };
    foundation::runOnWorker(
        foundation::Worker::Render, this, draw, [this, keys](foundation::Outcome<Drawn> drawn) {
            if (!drawn) {
                // Shown as TeX, as formulas that cannot be drawn are.
                drawn = foundation::Outcome<Drawn>::success({});
                for (const QString& key : keys)
                    drawn->append({ key, QImage() });
            }
            bool failed = false;
            for (const auto& [key, image] : drawn.value()) {
                m_drawing.remove(key);
                if (!m_shownFormulas.contains(key))
                    continue; // the text changed meanwhile
                m_formulaImages.insert(key, image);
                failed = failed || image.isNull();
            }
            if (failed) {
                queueRebuild(); // shows those as TeX
                return;
            }
            // Same sizes: nothing moves, the images just appear.
            emit documentLayout()->update();
            emit rebuilt();
        });
}

void MarkdownDocument::onFormulaFinished(const QString& tex, bool display)
{
    if (m_pendingFormulas == 0)
        return;
    const bool ours = std::any_of(m_rendered.formulas.cbegin(), m_rendered.formulas.cend(),
        [&](const MathFormula& f) { return f.display == display && f.tex == tex; });
    if (!ours)
        return;
    // Formulas of one answer arrive in a burst: they are placed together, once the typesetter has none
    // left, or after a moment while it goes on with more (a long list of them, another answer's), so
    // that those done show meanwhile. A busy machine may space a burst's results widely.
    if (m_typesetter && m_typesetter->pendingCount() == 0) {
        m_placementQueued = false;
        placeTypesetFormulas();
        return;
    }
    if (m_placementQueued)
        return;
    m_placementQueued = true;
    QTimer::singleShot(500, this, [this] {
        if (!std::exchange(m_placementQueued, false))
            return; // placed already, when the last of them came
        placeTypesetFormulas();
    });
}

void MarkdownDocument::queueRebuild()
{
    if (m_rebuildQueued)
        return;
    // Formulas of one answer arrive in a burst: rebuild once for all of them, and leave the UI
    // thread most of its time when rebuilding a long answer is slow.
    m_rebuildQueued = true;
    const int delay = int(std::clamp<qint64>(3 * m_lastBuildMs, 30, 1000));
    QTimer::singleShot(delay, this, [this] {
        m_rebuildQueued = false;
        if (m_plain)
            return;
        build();
        emit rebuilt();
    });
}

QVariant MarkdownDocument::loadResource(int type, const QUrl& name)
{
    if (type == QTextDocument::ImageResource) {
        const QString scheme = name.scheme();
        bool ok = false;
        const qsizetype index = name.path().toLongLong(&ok);
        if (ok && scheme == QLatin1String("velmora-math") && m_formulaKeys.contains(index)) {
            const QImage image = m_formulaImages.value(m_formulaKeys.value(index));
            return image.isNull() ? blankImage() : image;
        }
        if (ok && scheme == QLatin1String("velmora-image") && index >= 0 && index < m_rendered.images.size())
            return m_rendered.images[index];
    }
    // Never the base class: it would read local files and the program's own resources.
    ++m_refused;
    return {};
}

} // namespace velmora::widgets
