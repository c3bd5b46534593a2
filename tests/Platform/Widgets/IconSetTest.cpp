/*
 * Checks that symbols come out tinted and scaled, that names which are not symbols draw a
 * fallback, and that the emoji font goes first without losing the base font. Drawn results are
 * judged by counting solid pixels, not by comparing pictures.
 */
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/EmojiFont.h"

#include <gtest/gtest.h>

#include <QImage>

using namespace velmora::widgets;

namespace {

int opaquePixels(const QPixmap& pixmap)
{
    const QImage image = pixmap.toImage();
    int count = 0;
    // Alpha must pass 128, so faint pixels at smoothed edges do not count.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 128;
    return count;
}

} // namespace

TEST(IconSetTest, SymbolsAreTintedAndScaledToThePixelRatio)
{
    const QPixmap pixmap = symbolPixmap(QStringLiteral("plus"), QSize(16, 16), 2.0, Qt::red);
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    EXPECT_GT(opaquePixels(pixmap), 50);
    const QImage image = pixmap.toImage();
    // 16 logical pixels at ratio 2.0 make 32, so this is the centre, where the bars of the plus
    // cross.
    EXPECT_EQ(image.pixelColor(16, 16).red(), 255);
    EXPECT_EQ(image.pixelColor(16, 16).green(), 0);
}

TEST(IconSetTest, UnknownAndPathLikeNamesFallBackToTheQuestionMark)
{
    EXPECT_TRUE(hasSymbol(QStringLiteral("plus")));
    for (const char* name : { "no.such.symbol", "", "../icons/plus", "icons/plus" }) {
        EXPECT_FALSE(hasSymbol(QString::fromUtf8(name))) << name;
        const QIcon icon = symbolIcon(QString::fromUtf8(name));
        EXPECT_GT(opaquePixels(icon.pixmap(QSize(16, 16))), 10) << name;
    }
}

TEST(IconSetTest, EmojiFontPutsTheColourFontFirstAndKeepsTheUiFont)
{
    QFont base(QStringLiteral("DejaVu Sans"));
    // Applied twice, so that the count below shows a second call adds no duplicate.
    const QFont font = emojiFont(emojiFont(base));
    ASSERT_GE(font.families().size(), 2);
    EXPECT_EQ(font.families().first(), QStringLiteral("Noto Color Emoji"));
    EXPECT_EQ(font.families().count(QStringLiteral("Noto Color Emoji")), 1);
    EXPECT_TRUE(font.families().contains(QStringLiteral("DejaVu Sans")));
}
