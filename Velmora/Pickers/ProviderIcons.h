#pragma once

#include <QHash>
#include <QPixmap>
#include <QString>

#include <memory>
#include <optional>

class QPainter;
class QSvgRenderer;

namespace velmora::pickers {

// The program's own provider id, drawn with the application's icon.
inline constexpr const char* kOwnProviderId = "velmora";

// The provider as compared with the program's own id: lower-cased, blanks trimmed at both ends.
QString productKey(const QString& provider);

// The key icons are looked up and cached under: lower-cased, every space removed (tabs and line
// breaks stay).
QString iconLookupKey(const QString& provider);

// The icon file a lookup key names ("llama" -> "meta", "alibaba" -> "qwen"); other keys name
// themselves.
QString normalizedIconName(const QString& lookupKey);

// Provider texts come from the server: only names of [a-z0-9._-] that do not start with a dot name a
// file; anything else has no icon and is never looked up.
bool isSafeIconName(const QString& name);

// The provider icons shipped under :/velmora/icons/providers/, read on first use and kept for the
// process by lookup key. Main thread only.
class SVGIconCache {
public:
    static SVGIconCache& shared();
    // Tests put a cache of their own in its place; null gives the process's own back.
    static void setSharedForTesting(SVGIconCache* cache);

    // The icon's renderer, or nullptr when the provider has no icon file (not remembered: a later
    // call looks again).
    QSvgRenderer* renderer(const QString& provider);
    bool hasIcon(const QString& provider) { return renderer(provider) != nullptr; }

    // The icon drawn at `size` for `devicePixelRatio`; a null pixmap when there is none.
    QPixmap pixmap(const QString& provider, int size, qreal devicePixelRatio);

    // Marks the cache as prewarmed on the first call; later calls do nothing. Loads no icon: each is
    // read on its first request, so opening a list costs only the icons it shows.
    void prewarm();
    bool prewarmed() const { return m_prewarmed; }

    // Where the icon files are read from (tests point it at a folder of their own).
    void setFolder(QString folder);
    int cachedCount() const { return int(m_cache.size()); }

private:
    QString m_folder = QStringLiteral(":/velmora/icons/providers");
    QHash<QString, std::shared_ptr<QSvgRenderer>> m_cache;
    QHash<QString, QPixmap> m_pixmaps;
    bool m_prewarmed = false;
};

// Draws the provider's icon into the square `rect`: the application's icon for "velmora" (else the
// "app.fill" symbol), the vendor's icon when there is one, else a gray circle with the provider's
// first character upper-cased.
void paintProviderIcon(QPainter* painter, const QRect& rect, const QString& provider);

} // namespace velmora::pickers
