#include "Platform/Widgets/EmojiImages.h"

#include "Platform/Foundation/CacheFile.h"
#include "Platform/Foundation/FileSave.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Widgets/EmojiFont.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmora::widgets {

namespace {

const char* const kFontFile = "font";

// An image file: "VEI1", width and height (32-bit, this machine's order), then the rows of
// premultiplied ARGB32 pixels. Reading it takes no decoder: a PNG reader would first load every
// image format plugin, during the window's first paint.
constexpr char kMagic[4] = { 'V', 'E', 'I', '1' };
constexpr int kMaxSide = 1024;

QImage readImage(const QString& path)
{
    // Read while the window paints: only a regular file, which never keeps the paint waiting.
    const auto bytes = foundation::readCacheFile(path, 12 + 4LL * kMaxSide * kMaxSide);
    if (!bytes)
        return {};
    const QByteArray& data = *bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (data.size() < 12 || !data.startsWith(QByteArray(kMagic, 4)))
        return {};
    std::memcpy(&width, data.constData() + 4, 4);
    std::memcpy(&height, data.constData() + 8, 4);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide
        || data.size() != 12 + qsizetype(width) * qsizetype(height) * 4)
        return {};
    QImage image(int(width), int(height), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < int(height); ++y)
        std::memcpy(image.scanLine(y), data.constData() + 12 + qsizetype(y) * width * 4, width * 4);
    return image;
}

// Kept only when the folder can be made; a failure costs a later start its speed only. Saved on the
// files worker (a save syncs the disk, and this runs in a paint); left unsaved at the program's end.
void saveInCache(const QString& folder, const QString& path, QByteArray bytes)
{
    foundation::runOnWorker(
        foundation::Worker::Files, nullptr,
        [folder, path, bytes = std::move(bytes)] {
            if (foundation::Paths::makePrivateDir(folder))
                foundation::saveFileAtomically(path, bytes);
        },
        [](const foundation::Outcome<void>&) {}, foundation::AtProgramEnd::Drop);
}

QByteArray imageBytes(const QImage& image)
{
    const std::uint32_t size[2] = { std::uint32_t(image.width()), std::uint32_t(image.height()) };
    QByteArray bytes;
    bytes.reserve(12 + qsizetype(image.width()) * image.height() * 4);
    bytes.append(kMagic, 4);
    bytes.append(reinterpret_cast<const char*>(size), sizeof size);
    for (int y = 0; y < image.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(image.constScanLine(y)), qsizetype(image.width()) * 4);
    return bytes;
}

// The font's size in pixels on the screen: a font engine would have to be loaded to ask it.
qreal pixelSizeOf(const QFont& font)
{
    if (font.pixelSize() > 0)
        return font.pixelSize();
    const QScreen* screen = QGuiApplication::primaryScreen();
    return font.pointSizeF() * (screen ? screen->logicalDotsPerInchY() : 96.0) / 72.0;
}

} // namespace

EmojiImages& EmojiImages::shared()
{
    static auto* images = new EmojiImages(foundation::Paths::cacheDir() + QStringLiteral("/emoji"));
    return *images;
}

EmojiImages::EmojiImages(QString folder)
    : m_folder(std::move(folder))
{
}

QString EmojiImages::fileFor(const QString& key) const
{
    return m_folder + QLatin1Char('/') + key + QStringLiteral(".argb");
}

QPixmap EmojiImages::pixmap(const QString& stored, const QFont& font, qreal dpr)
{
    const QString emoji = emojiText(stored);
    const QFont drawn = emojiFont(font);
    // The pixel size stands for the screen's resolution, which the point size leaves out.
    const QByteArray identity = drawn.key().toUtf8() + '|' + QByteArray::number(pixelSizeOf(font), 'f', 2)
        + '|' + QByteArray::number(dpr, 'f', 2) + '|' + emoji.toUtf8();
    // Every paint asks: the memory answers by the identity itself; only the file needs a name.
    if (const auto found = m_memory.constFind(identity); found != m_memory.constEnd())
        return *found;
    const QString key
        = QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex().left(24));

    QImage image;
    if (!m_folder.isEmpty()) {
        image = readImage(fileFor(key));
        if (!image.isNull())
            image.setDevicePixelRatio(dpr);
    }
    if (image.isNull()) {
        const QFontMetricsF metrics(drawn);
        const qreal height = std::ceil(metrics.height());
        const qreal width = std::max(height, std::ceil(metrics.horizontalAdvance(emoji)));
        image = QImage(QSize(qRound(width * dpr), qRound(height * dpr)), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setFont(drawn);
        painter.drawText(QRectF(0, 0, width, height), Qt::AlignCenter, emoji);
        painter.end();
        // In memory for the rest of the run from here on, whenever the file is written.
        if (!m_folder.isEmpty())
            saveInCache(m_folder, fileFor(key), imageBytes(image));
    }
    const QPixmap result = QPixmap::fromImage(std::move(image));
    m_memory.insert(identity, result);
    return result;
}

QString EmojiImages::installedFontIdentity()
{
    QFont font;
    font.setFamilies({ emojiFont(QFont()).families().constFirst() });
    const QRawFont raw = QRawFont::fromFont(font);
    // The "head" table: version, revision, checksum adjustment, magic number.
    const QByteArray head = raw.fontTable("head");
    return raw.familyName() + QLatin1Char(' ') + raw.styleName() + QLatin1Char(' ')
        + QString::fromLatin1(head.left(16).toHex());
}

void EmojiImages::checkFont()
{
    if (m_folder.isEmpty())
        return;
    const QString installed = installedFontIdentity();
    const QString record = m_folder + QLatin1Char('/') + QLatin1String(kFontFile);
    QString recorded;
    if (const auto bytes = foundation::readCacheFile(record, 4096))
        recorded = QString::fromUtf8(*bytes);
    if (recorded == installed)
        return;
    // Images stored without a record were drawn by this run, in the font installed now.
    if (!recorded.isEmpty())
        forgetAll();
    // Unwritten (a full disk), the old record stays and the next start compares again. Images queued
    // for the files worker before it were drawn in the font installed now as well.
    saveInCache(m_folder, record, installed.toUtf8());
}

void EmojiImages::forgetAll()
{
    m_memory.clear();
    // On the files worker, behind the images queued there before, which it removes as well.
    foundation::runOnWorker(
        foundation::Worker::Files, nullptr,
        [folder = m_folder] {
            QDir files(folder);
            for (const QString& name : files.entryList({ QStringLiteral("*.argb") }, QDir::Files))
                files.remove(name);
        },
        [](const foundation::Outcome<void>&) {}, foundation::AtProgramEnd::Drop);
}

} // namespace velmora::widgets
