#pragma once

#include <QByteArray>
#include <QFont>
#include <QHash>
#include <QPixmap>
#include <QString>

namespace velmora::widgets {

// Emoji drawn once as images. Drawing a colour emoji as text decodes and scales the font's bitmap
// and shapes the text each time, and the first one loads the colour emoji font: for a list of bots
// that is most of the window's first paint. Each image is kept for the process and as a file of raw
// pixels in a folder of the user's cache, so a later start paints its rows without touching the emoji font.
// The folder remembers which emoji font drew its images; `checkFont` empties it when that changes.
// The files are written and removed on the files worker, in the order asked; an image is in memory
// from the moment it is drawn. Main thread only.
class EmojiImages {
public:
    // Images under Paths::cacheDir()/emoji.
    static EmojiImages& shared();

    // An empty folder keeps the images in memory only.
    explicit EmojiImages(QString folder);

    // `emoji` as emojiFont(font) draws it (its emojiText()), at the device pixel ratio `dpr`. The
    // image's logical height is that font's line height (the same for every emoji of one font); its
    // width is at least that. Texts that draw alike share one image.
    QPixmap pixmap(const QString& emoji, const QFont& font, qreal dpr);

    // Compares the emoji font installed now with the one that drew the stored images; when it
    // changed, forgets every image, so the next ones are drawn in the new font. Reads the font's
    // header only, which is cheap but not free: call it after the window is up.
    void checkFont();

    // What identifies the colour emoji font: its name, version and checksum from its header.
    static QString installedFontIdentity();

private:
    QString fileFor(const QString& key) const;
    void forgetAll();

    QString m_folder;
    QHash<QByteArray, QPixmap> m_memory;
};

} // namespace velmora::widgets
