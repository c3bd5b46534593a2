/*
 * Turns a provider's text into an icon on screen. The text becomes a lookup key, the key an icon
 * file's name, the file a cached SVG renderer, and the renderer a pixmap cached per size and pixel
 * ratio. paintProviderIcon sits on top of this and falls back to a lettered circle when no icon
 * comes out.
 */
#include "Velmora/Pickers/ProviderIcons.h"

#include "Platform/Widgets/IconSet.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

namespace velmora::pickers {

QString productKey(const QString& provider)
{
    return provider.toLower().trimmed();
}

QString iconLookupKey(const QString& provider)
{
    QString key = provider.toLower();
    key.remove(QLatin1Char(' '));
    return key;
}

QString normalizedIconName(const QString& lookupKey)
{
    static const QHash<QString, QString> aliases {
        { QStringLiteral("meta"), QStringLiteral("meta") },
        { QStringLiteral("llama"), QStringLiteral("meta") },
        { QStringLiteral("meta-llama"), QStringLiteral("meta") },
        { QStringLiteral("mistralai"), QStringLiteral("mistral") },
        { QStringLiteral("moonshotai"), QStringLiteral("moonshot") },
        { QStringLiteral("qwen"), QStringLiteral("qwen") },
        { QStringLiteral("alibaba"), QStringLiteral("qwen") },
        { QStringLiteral("x-ai"), QStringLiteral("xai") },
        { QStringLiteral("xai"), QStringLiteral("xai") },
    };
    // A key without an alias is returned as it is.
    return aliases.value(lookupKey, lookupKey);
}

bool isSafeIconName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        // Lookup keys are already lower-cased, so capitals need no place here. Leaving out slashes
        // keeps the name a single file directly inside the folder.
        const bool ok = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// Not owned: whoever sets it must keep the cache alive until it is replaced or set to null.
SVGIconCache* s_sharedForTesting = nullptr;

} // namespace

SVGIconCache& SVGIconCache::shared()
{
    if (s_sharedForTesting)
        return *s_sharedForTesting;
    static SVGIconCache cache;
    return cache;
}

void SVGIconCache::setSharedForTesting(SVGIconCache* cache)
{
    s_sharedForTesting = cache;
}

void SVGIconCache::setFolder(QString folder)
{
    m_folder = std::move(folder);
    // Both caches are keyed by provider and not by folder, so old entries would hide the new
    // folder's files. Pointers handed out by renderer() die here, as m_cache holds their owners.
    m_cache.clear();
    m_pixmaps.clear();
}

void SVGIconCache::prewarm()
{
    m_prewarmed = true;
}

QSvgRenderer* SVGIconCache::renderer(const QString& provider)
{
    const QString key = iconLookupKey(provider);
    if (const auto found = m_cache.constFind(key); found != m_cache.constEnd())
        return found->get();
    const QString name = normalizedIconName(key);
    if (!isSafeIconName(name))
        return nullptr;
    QFile file(m_folder + QLatin1Char('/') + name + QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    auto renderer = std::make_shared<QSvgRenderer>(file.readAll());
    if (!renderer->isValid())
        return nullptr;
    // Stored under the lookup key, not the file name, so "llama" and "meta" each get an entry for
    // the same file. Only valid renderers get this far, so a hit above is never null.
    m_cache.insert(key, renderer);
    return renderer.get();
}

QPixmap SVGIconCache::pixmap(const QString& provider, int size, qreal devicePixelRatio)
{
    // Size and ratio are part of the key, as in "qwen@18x2", so screens of different scale do not
    // share a pixmap.
    const QString pixmapKey
        = QStringLiteral("%1@%2x%3").arg(iconLookupKey(provider)).arg(size).arg(devicePixelRatio);
    if (const auto found = m_pixmaps.constFind(pixmapKey); found != m_pixmaps.constEnd())
        return *found;
    QSvgRenderer* svg = renderer(provider);
    if (!svg)
        return {};
    const int pixels = qRound(size * devicePixelRatio);
    QPixmap result(pixels, pixels);
    // A new pixmap's content is undefined, and the icon need not cover all of it.
    result.fill(Qt::transparent);
    {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        // Keep the aspect ratio inside the square.
        QSizeF natural = svg->viewBoxF().size();
        if (natural.isEmpty())
            natural = QSizeF(svg->defaultSize());
        // A 100 x 50 view box in a 36 px square becomes 36 x 18, drawn 9 px from the top.
        QSizeF fitted = natural.scaled(QSizeF(pixels, pixels), Qt::KeepAspectRatio);
        svg->render(
            &painter, QRectF(QPointF((pixels - fitted.width()) / 2, (pixels - fitted.height()) / 2), fitted));
    }
    // Set only after painting, so the drawing above works in device pixels. At ratio 2, the 36 px
    // pixmap then shows as 18 px.
    result.setDevicePixelRatio(devicePixelRatio);
    m_pixmaps.insert(pixmapKey, result);
    return result;
}

void paintProviderIcon(QPainter* painter, const QRect& rect, const QString& provider)
{
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Blanks around the id are ignored here, but inner ones are not.
    if (productKey(provider) == QLatin1String(kOwnProviderId)) {
        const QIcon appIcon = QApplication::windowIcon();
        QPixmap pixmap = appIcon.isNull() ? QPixmap() : appIcon.pixmap(rect.size(), ratio);
        if (pixmap.isNull()) {
            pixmap = widgets::symbolPixmap(QStringLiteral("app.fill"), rect.size(), ratio,
                QApplication::palette().color(QPalette::Text));
        }
        painter->drawPixmap(rect, pixmap);
        return;
    }
    const QPixmap icon = SVGIconCache::shared().pixmap(provider, rect.width(), ratio);
    if (!icon.isNull()) {
        painter->drawPixmap(rect.topLeft(), icon);
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    QColor circle(Qt::gray);
    circle.setAlphaF(0.12);
    painter->setBrush(circle);
    painter->drawEllipse(rect);
    QFont font = painter->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    painter->setFont(font);
    painter->setPen(QApplication::palette().color(QPalette::Disabled, QPalette::Text));
    // An empty provider has no icon name either, so it ends here as a circle without a letter.
    painter->drawText(rect, Qt::AlignCenter, provider.left(1).toUpper());
    painter->restore();
}

} // namespace velmora::pickers
