/*
 * Runs EmojiImages against real temporary folders: one instance draws an emoji and has its image
 * stored, then a second on the same folder must give equal pixels. Files are written and removed
 * by background workers, so a test has to wait for them before it looks at the folder;
 * storedImages() does both in one call. The cases then damage the stored file, change the recorded
 * font, or leave no folder to write to. In each of them a usable image is still expected.
 */
#include "Platform/Widgets/EmojiImages.h"

#include "Platform/Foundation/Worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using velmora::widgets::EmojiImages;

namespace {

// What the folder holds once the files worker has written and removed what it was asked to.
QStringList storedImages(const QString& folder)
{
    // Without this wait the listing would race the worker, and a count of 0 or 1 could be read too
    // early.
    velmora::foundation::waitForWorkersForTesting();
    return QDir(folder).entryList({ QStringLiteral("*.argb") }, QDir::Files);
}

QFont sized(qreal points)
{
    QFont font;
    font.setPointSizeF(points);
    return font;
}

// Two fully transparent images compare equal, so an equality check alone would pass if nothing had
// been drawn.
bool opaqueSomewhere(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return true;
    return false;
}

} // namespace

TEST(EmojiImagesTest, ALaterRunGetsTheSameImageFromTheFolder)
{
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("emoji"));
    QImage drawn;
    {
        // This instance ends with the block, so the one made below cannot be served from what it
        // held in memory.
        EmojiImages first(folder);
        drawn = first.pixmap(QStringLiteral("🦊"), sized(12), 2).toImage();
    }
    // The call also waits, so the file is complete before the second instance looks for it.
    ASSERT_EQ(storedImages(folder).size(), 1);
    EXPECT_TRUE(opaqueSomewhere(drawn));
    // Every emoji of one font is as high as the font's line, so a column of them lines up.
    EmojiImages later(folder);
    const QPixmap loaded = later.pixmap(QStringLiteral("🦊"), sized(12), 2);
    EXPECT_EQ(loaded.devicePixelRatio(), 2);
    // QImage's comparison fails on differing pixel formats, and an image that went through a file
    // may have another one, so it is converted first.
    EXPECT_EQ(loaded.toImage().convertToFormat(drawn.format()), drawn);
    EXPECT_EQ(later.pixmap(QStringLiteral("🐙"), sized(12), 2).height(), loaded.height());
}

TEST(EmojiImagesTest, ADamagedFileIsDrawnAgainAndReplaced)
{
    struct Case {
        const char* what;
        // Takes the bytes of an intact file and returns those to put in its place.
        std::function<QByteArray(const QByteArray&)> damage;
    };
    const Case cases[] = {
        { "cut short", [](const QByteArray& good) { return good.left(good.size() / 2); } },
        { "another format", [](const QByteArray& good) { return QByteArray("\x89PNG") + good.mid(4); } },
        { "a size beyond any emoji",
            [](const QByteArray& good) {
                QByteArray bad = good;
                const quint32 huge = 0x7fffffff;
                // Overwrites bytes 4 to 7, just behind the four that the previous case replaces.
                // Calling data() detaches the copy, so the good bytes stay as they were.
                std::memcpy(bad.data() + 4, &huge, 4);
                return bad;
            } },
        { "empty", [](const QByteArray&) { return QByteArray(); } },
    };
    for (const Case& c : cases) {
        // A folder for each case, so the first entry listed below is the one file this case wrote.
        QTemporaryDir home;
        QImage drawn;
        {
            EmojiImages first(home.path());
            drawn = first.pixmap(QStringLiteral("🦊"), sized(12), 1).toImage();
        }
        // If nothing was stored, value(0) is empty and the path is the folder itself, which cannot
        // be opened as a file, so the next assertion stops the test.
        const QString path = home.filePath(storedImages(home.path()).value(0));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.what;
        const QByteArray good = file.readAll();
        file.close();
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << c.what;
        file.write(c.damage(good));
        file.close();

        EmojiImages later(home.path());
        EXPECT_EQ(
            later.pixmap(QStringLiteral("🦊"), sized(12), 1).toImage().convertToFormat(drawn.format()),
            drawn)
            << c.what;
        // The replacement is written by a worker too; reading at once could still find the damaged
        // bytes.
        velmora::foundation::waitForWorkersForTesting();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.what;
        // Byte for byte the same, which also needs the drawing to be repeatable.
        EXPECT_EQ(file.readAll(), good) << c.what;
    }
}

TEST(EmojiImagesTest, EachEmojiSizeAndPixelRatioIsAnImageOfItsOwn)
{
    QTemporaryDir home;
    EmojiImages images(home.path());
    const QPixmap base = images.pixmap(QStringLiteral("🦊"), sized(12), 1);
    struct Case {
        const char* what;
        QString emoji;
        qreal points;
        qreal dpr;
    };
    // Each case differs from the base (fox, 12 points, ratio 1) in one value, so an equal image
    // points to the value that was left out of the lookup.
    const Case cases[] = {
        { "another emoji", QStringLiteral("🐙"), 12, 1 },
        { "a larger font", QStringLiteral("🦊"), 18, 1 },
        { "a denser screen", QStringLiteral("🦊"), 12, 2 },
    };
    for (const Case& c : cases) {
        const QPixmap other = images.pixmap(c.emoji, sized(c.points), c.dpr);
        EXPECT_NE(other.toImage(), base.toImage()) << c.what;
    }
    // The base and the three cases. Two of them sharing a file would give fewer.
    EXPECT_EQ(storedImages(home.path()).size(), 4);
    EXPECT_GT(images.pixmap(QStringLiteral("🦊"), sized(18), 1).height(), base.height());
}

TEST(EmojiImagesTest, AChangedEmojiFontEmptiesTheFolderAndTheSameFontKeepsIt)
{
    struct Case {
        const char* what;
        QByteArray recorded; // empty: no record yet
        bool kept;
    };
    const Case cases[] = {
        { "first check: the images are this run's", {}, true },
        { "the same font", EmojiImages::installedFontIdentity().toUtf8(), true },
        { "another font", "Some Emoji Regular 0001000000020000", false },
    };
    for (const Case& c : cases) {
        QTemporaryDir home;
        const QString record = home.filePath(QStringLiteral("font"));
        // With nothing recorded the file is not created at all, which is different from an empty
        // record.
        if (!c.recorded.isEmpty()) {
            // The file closes at the end of this block, so the record is on disk before
            // checkFont() runs.
            QFile file(record);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.recorded);
        }
        EmojiImages images(home.path());
        // Drawn before the check, so the folder has an image to keep or to lose.
        const QImage before = images.pixmap(QStringLiteral("🦊"), sized(12), 1).toImage();
        images.checkFont();
        EXPECT_EQ(storedImages(home.path()).size(), c.kept ? 1 : 0) << c.what;
        QFile file(record); // written by now, as storedImages() waited
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.what;
        // Holds in all three cases: a missing or different record is replaced with the installed
        // font's identity.
        EXPECT_EQ(QString::fromUtf8(file.readAll()), EmojiImages::installedFontIdentity()) << c.what;
        // Forgotten images are drawn again, in the font installed now.
        EXPECT_EQ(images.pixmap(QStringLiteral("🦊"), sized(12), 1).toImage(), before) << c.what;
        // One file either way: the kept one, or the one written again by the call above.
        EXPECT_EQ(storedImages(home.path()).size(), 1) << c.what;
    }
}

TEST(EmojiImagesTest, WithoutAUsableFolderTheImagesStayInMemory)
{
    QTemporaryDir home;
    // A file name built from an empty folder name could resolve against the current directory.
    // Making that the temporary folder lets the emptiness check below catch it.
    QDir::setCurrent(home.path());
    EmojiImages memoryOnly { QString() };
    EXPECT_FALSE(memoryOnly.pixmap(QStringLiteral("🦊"), sized(12), 1).isNull());
    memoryOnly.checkFont();
    velmora::foundation::waitForWorkersForTesting();
    EXPECT_TRUE(QDir(home.path()).isEmpty());

    // A file where the folder should be.
    const QString blocked = home.filePath(QStringLiteral("emoji"));
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EmojiImages images(blocked);
    EXPECT_FALSE(images.pixmap(QStringLiteral("🦊"), sized(12), 1).isNull());
    images.checkFont();
    velmora::foundation::waitForWorkersForTesting();
    // The file in the way was created empty and must not have received image or record data.
    EXPECT_EQ(QFileInfo(blocked).size(), 0);
}

// A keycap (#, *, 0-9 with U+FE0F and U+20E3) and a flag with a selector inside its sequence are one
// emoji, as wide as any other, not their pieces side by side.
TEST(EmojiImagesTest, SequencesWithASelectorAreOneEmojiWide)
{
    EmojiImages images { QString() };
    // The width of one ordinary emoji, which each sequence below has to match.
    const int single = images.pixmap(QStringLiteral("🦊"), sized(12), 1).width();
    const char* const sequences[] = { "#\uFE0F\u20E3", "*\uFE0F\u20E3", "0\uFE0F\u20E3", "7\uFE0F\u20E3",
        "\U0001F3F3\uFE0F\u200D\U0001F308", "\u2708\uFE0F" };
    for (const char* sequence : sequences) {
        const QString text = QString::fromUtf8(sequence);
        const QPixmap image = images.pixmap(text, sized(12), 1);
        EXPECT_EQ(image.width(), single) << text.toStdString();
        // A blank image of the right width would pass the check above.
        EXPECT_TRUE(opaqueSomewhere(image.toImage())) << text.toStdString();
    }
}
