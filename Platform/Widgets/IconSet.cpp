/*
 * Turns symbol names into tinted icons and pixmaps from SVG resources. symbolIcon wraps the name
 * in an icon engine, which picks a palette colour at each paint and calls symbolPixmap; that
 * renders the SVG and recolours it. Nothing is cached here, so each paint parses the file again
 * and follows the current palette.
 */
#include "Platform/Widgets/IconSet.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

namespace velmora::widgets {
namespace {

QString symbolPath(const QString& name)
{
    return QStringLiteral(":/velmora/icons/%1.svg").arg(name);
}

QString resolved(const QString& name)
{
    // The fallback itself is not checked for existence.
    return hasSymbol(name) ? name : QStringLiteral("questionmark");
}

// Paints the symbol at whatever size a view asks for, so icons stay sharp at any scale.
class SymbolEngine final : public QIconEngine {
public:
    explicit SymbolEngine(QString name)
        : m_name(std::move(name))
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        const QPalette palette = QApplication::palette();
        const QColor color = mode == QIcon::Disabled ? palette.color(QPalette::Disabled, QPalette::ButtonText)
            : mode == QIcon::Selected                ? palette.color(QPalette::HighlightedText)
                                                     : palette.color(QPalette::Active, QPalette::ButtonText);
        // A painter without a device counts as unscaled.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, symbolPixmap(m_name, rect.size(), ratio, color));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap result(size);
        result.fill(Qt::transparent);
        // The new pixmap has a ratio of 1, so paint draws one pixel per unit of size here.
        QPainter painter(&result);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return result;
    }

    QIconEngine* clone() const override { return new SymbolEngine(m_name); }
    QString key() const override { return QStringLiteral("velmora-symbol"); }

private:
    QString m_name;
};

} // namespace

bool hasSymbol(const QString& name)
{
    // Refusing a slash keeps the name from reaching into another resource folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return false;
    return QFile::exists(symbolPath(name));
}

QIcon symbolIcon(const QString& name)
{
    return QIcon(new SymbolEngine(resolved(name)));
}

QPixmap symbolPixmap(const QString& name, QSize size, qreal devicePixelRatio, const QColor& color)
{
    // Physical pixels: 16×16 at a ratio of 1.5 gives 24×24.
    const QSize pixels = size * devicePixelRatio;
    QPixmap result(pixels);
    result.fill(Qt::transparent);
    if (pixels.isEmpty())
        return result;
    QSvgRenderer renderer(symbolPath(resolved(name)));
    {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        // Keep the symbol's proportions inside the requested square.
        const QSizeF drawn = QSizeF(renderer.defaultSize()).scaled(QSizeF(pixels), Qt::KeepAspectRatio);
        // Centres what the proportions leave over: a 20×10 symbol in 24×24 pixels is drawn 24×12,
        // starting at y = 6.
        const QRectF target(
            QPointF((pixels.width() - drawn.width()) / 2, (pixels.height() - drawn.height()) / 2), drawn);
        renderer.render(&painter, target);
        // SourceIn keeps the alpha already drawn and replaces the colour, so only the symbol's
        // shape is tinted, soft edges included.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(result.rect(), color);
    }
    // Set only after painting, because the coordinates above are in physical pixels.
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

} // namespace velmora::widgets
