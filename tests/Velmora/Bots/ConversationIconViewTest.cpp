/*
 * Checks what the icon view shows for a bot's icon. Both tests set up a TempHome, put an icon on a
 * bot in the scratch context, build the view at a given pixel size and compare its text, size hint
 * and grabbed pixels. Colour is judged by counting saturated pixels, so an emoji drawn as a plain
 * black outline fails even though its text matches.
 */
#include "Velmora/Bots/ConversationIconView.h"

#include "Velmora/Storage/Persistence.h"
#include "tests/support/TempHome.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace velmora;
using bots::ConversationIconView;
using storage::GPTConversation;

namespace {

// Pixels whose colour is clearly not grey: a colour emoji has many, black-and-white text none.
int saturatedPixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor color = image.pixelColor(x, y);
            // The alpha limit leaves out faint antialiased edges, and the value limit leaves out
            // near-black pixels, whose saturation says little: (10, 0, 0) has saturation 255 but
            // value 10.
            if (color.alpha() > 128 && color.hsvSaturation() > 100 && color.value() > 60)
                ++count;
        }
    }
    return count;
}

} // namespace

TEST(ConversationIconViewTest, DrawsTheIconInColourAndSparklesWhenThereIsNone)
{
    test::TempHome home;
    auto& scratch = storage::scratchMainQueueContext();
    const GPTConversation bot = GPTConversation::insert(scratch);

    struct Case {
        std::optional<QString> icon;
        QString shown;
        bool colour;
    };
    const Case cases[] = {
        { std::nullopt, QStringLiteral("\u2728"), true },
        { QString(), QStringLiteral("\u2728"), true },
        { QStringLiteral("😃"), QStringLiteral("😃"), true },
        { QStringLiteral("✈️"), QStringLiteral("✈️"), true },
        { QStringLiteral(" 🦊🐶 "), QStringLiteral(" 🦊🐶 "), true },
        { QStringLiteral("AB"), QStringLiteral("AB"), false },
    };
    for (const auto& c : cases) {
        bot.setIcon_(c.icon);
        ConversationIconView view(bot, 40);
        EXPECT_EQ(view.text(), c.shown) << c.shown.toStdString();
        EXPECT_EQ(view.font().pixelSize(), 40);
        EXPECT_GE(view.sizeHint().height(), 40);
        const QImage image = view.grab().toImage();
        // The threshold of 50 leaves room for a few tinted pixels at the edges of the plain "AB".
        EXPECT_EQ(saturatedPixels(image) > 50, c.colour) << c.shown.toStdString();
    }

    // The view reads the icon again when asked, not a copy.
    bot.setIcon_(QStringLiteral("🦊"));
    ConversationIconView view(bot, 24);
    bot.setIcon_(QStringLiteral("🐶"));
    view.refresh();
    EXPECT_EQ(view.text(), QStringLiteral("🐶"));
}

// A keycap icon is one emoji, as wide as any other, not a digit beside an empty square.
TEST(ConversationIconViewTest, AKeycapIconIsOneEmojiWide)
{
    test::TempHome home;
    auto& scratch = storage::scratchMainQueueContext();
    const GPTConversation bot = GPTConversation::insert(scratch);
    bot.setIcon_(QStringLiteral("🦊"));
    // The fox, drawn at the same size, sets the reference width, so the test doesn't depend on the
    // metrics of the installed emoji font.
    const int single = ConversationIconView(bot, 40).sizeHint().width();
    for (const QString& keycap : { QStringLiteral("#\uFE0F\u20E3"), QStringLiteral("5\uFE0F\u20E3") }) {
        bot.setIcon_(keycap);
        ConversationIconView view(bot, 40);
        EXPECT_EQ(view.text(), keycap) << "the icon as stored";
        EXPECT_EQ(view.sizeHint().width(), single) << keycap.toStdString();
        EXPECT_GT(saturatedPixels(view.grab().toImage()), 50) << keycap.toStdString();
    }
}
