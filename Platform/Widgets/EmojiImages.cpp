#include "Platform/Widgets/EmojiImages.h"

#include "Platform/Foundation/Paths.h"
#include "Platform/Widgets/EmojiFont.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRawFont>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace velmora::widgets {

namespace {

const char* const kFontFile = "font";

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
    return m_folder + QLatin1Char('/') + key + QStringLiteral(".png");
}

QPixmap EmojiImages::pixmap(const QString& emoji, const QFont& font, qreal dpr)
{
    const QFont drawn = emojiFont(font);
    // The base font's pixel size stands for the screen's resolution, which the point size leaves out.
    const QByteArray identity = drawn.key().toUtf8() + '|' + QByteArray::number(QFontInfo(font).pixelSize())
        + '|' + QByteArray::number(dpr, 'f', 2) + '|' + emoji.toUtf8();
    const QString key = QString::fromLatin1(
        QCryptographicHash::hash(identity, QCryptographicHash::Sha1).toHex().left(24));
    if (const auto found = m_memory.constFind(key); found != m_memory.constEnd())
        return *found;

    QImage image;
    if (!m_folder.isEmpty()) {
        QImageReader reader(fileFor(key), "png");
        image = reader.read();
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
        // Kept only when the folder can be written; a failure costs the next start its speed only.
        if (!m_folder.isEmpty() && foundation::Paths::makePrivateDir(m_folder)) {
            QSaveFile file(fileFor(key));
            if (file.open(QIODevice::WriteOnly) && image.save(&file, "png"))
                file.commit();
        }
    }
    const QPixmap result = QPixmap::fromImage(std::move(image));
    m_memory.insert(key, result);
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
    QFile record(m_folder + QLatin1Char('/') + QLatin1String(kFontFile));
    QString recorded;
    if (record.open(QIODevice::ReadOnly)) {
        recorded = QString::fromUtf8(record.readAll());
        record.close();
    }
    if (recorded == installed)
        return;
    // Images stored without a record were drawn by this run, in the font installed now.
    if (!recorded.isEmpty())
        forgetAll();
    if (!foundation::Paths::makePrivateDir(m_folder))
        return;
    QSaveFile file(record.fileName());
    if (file.open(QIODevice::WriteOnly)) {
        file.write(installed.toUtf8());
        file.commit();
    }
}

void EmojiImages::forgetAll()
{
    m_memory.clear();
    QDir folder(m_folder);
    for (const QString& name : folder.entryList({ QStringLiteral("*.png") }, QDir::Files))
        folder.remove(name);
}

} // namespace velmora::widgets
