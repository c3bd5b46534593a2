#include "Platform/Widgets/Markdown/MarkdownDocument.h"

#include "Platform/Widgets/Markdown/MathTypesetter.h"
#include "Platform/Widgets/Markdown/SvgSanitizer.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPalette>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTimer>
#include <QUrl>

namespace velmora::widgets {

namespace {

constexpr qreal kImageScale = 2.0; // images are drawn sharp on scaled screens too
constexpr int kMaxImageWidth = 520;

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
    options.codeBackground = blend(palette.color(QPalette::Base), palette.color(QPalette::Text), 0.05).name();
    options.tableBorder = blend(palette.color(QPalette::Base), palette.color(QPalette::Text), 0.25).name();
    return options;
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

QImage rasterize(QSvgRenderer& renderer, QSizeF size)
{
    if (!renderer.isValid() || size.isEmpty())
        return {};
    QImage image((size * kImageScale).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), size * kImageScale));
    painter.end();
    image.setDevicePixelRatio(kImageScale);
    return image;
}

qreal fontPixelSize(const QFont& font)
{
    return QFontInfo(font).pixelSize();
}

} // namespace

MarkdownDocument::MarkdownDocument(QObject* parent, MathTypesetter* typesetter)
    : QTextDocument(parent)
    , m_typesetter(typesetter ? typesetter : &MathTypesetter::shared())
{
    setDefaultStyleSheet(defaultStyleSheet());
    setDocumentMargin(0);
    setUndoRedoEnabled(false);
    connect(m_typesetter, &MathTypesetter::formulaFinished, this, &MarkdownDocument::onFormulaFinished);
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

void MarkdownDocument::setMarkdownText(const QString& markdown)
{
    m_markdown = markdown;
    build();
}

void MarkdownDocument::build()
{
    m_rendered = renderMarkdown(m_markdown, renderOptions());
    m_pendingFormulas = 0;
    QString html = m_rendered.html;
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
            const auto result = m_typesetter->typeset(formula.tex, formula.display);
            const QSizeF box = viewBoxSize(result.svg);
            if (result.status == MathTypesetter::Status::Ready && !box.isEmpty()) {
                const QSizeF size = box / 1000.0 * em;
                out += QStringLiteral(
                    "<img src=\"velmora-math:%1\" width=\"%2\" height=\"%3\" align=\"middle\" />")
                           .arg(index)
                           .arg(qRound(size.width()))
                           .arg(qRound(size.height()));
                continue;
            }
            if (result.status == MathTypesetter::Status::Pending)
                ++m_pendingFormulas;
            out += formula.source.toHtmlEscaped();
        }
        out += QStringView(html).mid(last);
        html = std::move(out);
    }
    setHtml(html);
}

void MarkdownDocument::onFormulaFinished(const QString& tex, bool display)
{
    if (m_pendingFormulas == 0 || m_rebuildQueued)
        return;
    const bool ours = std::any_of(m_rendered.formulas.cbegin(), m_rendered.formulas.cend(),
        [&](const MathFormula& f) { return f.display == display && f.tex == tex; });
    if (!ours)
        return;
    // Formulas of one answer arrive in a burst: rebuild once for all of them.
    m_rebuildQueued = true;
    QTimer::singleShot(30, this, [this] {
        m_rebuildQueued = false;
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
        if (ok && scheme == QLatin1String("velmora-math"))
            return mathImage(index);
        if (ok && scheme == QLatin1String("velmora-image"))
            return dataImage(index);
    }
    // Never the base class: it would read local files and the program's own resources.
    ++m_refused;
    return {};
}

QVariant MarkdownDocument::mathImage(qsizetype index)
{
    if (index < 0 || index >= m_rendered.formulas.size())
        return {};
    const MathFormula& formula = m_rendered.formulas[index];
    const auto result = m_typesetter->typeset(formula.tex, formula.display);
    if (result.status != MathTypesetter::Status::Ready)
        return {};
    const QByteArray svg = fixMathSvgForQt(result.svg, QGuiApplication::palette().color(QPalette::Text));
    QSvgRenderer renderer(svg);
    const QImage image = rasterize(renderer, viewBoxSize(result.svg) / 1000.0 * fontPixelSize(defaultFont()));
    return image.isNull() ? QVariant() : QVariant(image);
}

QVariant MarkdownDocument::dataImage(qsizetype index)
{
    if (index < 0 || index >= m_rendered.dataImages.size())
        return {};
    const QString& url = m_rendered.dataImages[index];
    // "data:" [mime] [";base64"] "," payload
    if (url.size() > kMaxDataImageBytes * 4 / 3 + 256)
        return {};
    const qsizetype comma = url.indexOf(QLatin1Char(','));
    if (comma < 0)
        return {};
    const QString header = url.mid(5, comma - 5).toLower();
    const QByteArray payload = url.mid(comma + 1).toLatin1();
    const QByteArray bytes = header.endsWith(QLatin1String(";base64"))
        ? QByteArray::fromBase64(payload)
        : QByteArray::fromPercentEncoding(payload);
    if (bytes.isEmpty() || bytes.size() > kMaxDataImageBytes)
        return {};
    QImage image;
    if (header.startsWith(QLatin1String("image/svg+xml"))) {
        QSvgRenderer renderer(sanitizeSvg(bytes));
        QSizeF size = renderer.defaultSize();
        if (size.isEmpty())
            size = QSizeF(200, 200);
        if (size.width() > kMaxImageWidth)
            size = size.scaled(kMaxImageWidth, kMaxImageSide, Qt::KeepAspectRatio);
        image = rasterize(renderer, size);
    } else if (header.startsWith(QLatin1String("image/"))) {
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        if (!size.isValid() || size.width() > kMaxImageSide || size.height() > kMaxImageSide)
            return {};
        image = reader.read();
        if (!image.isNull() && image.width() > kMaxImageWidth)
            image = image.scaledToWidth(kMaxImageWidth, Qt::SmoothTransformation);
    }
    return image.isNull() ? QVariant() : QVariant(image);
}

} // namespace velmora::widgets
