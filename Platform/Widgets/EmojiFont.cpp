/*
 * Prepares the font and the text for drawing emoji, working on copies.
 */
#include "Platform/Widgets/EmojiFont.h"

#include <QStringList>

namespace velmora::widgets {

QFont emojiFont(const QFont& base)
{
    QFont font = base;
    QStringList families = base.families();
    if (families.isEmpty())
        families << base.family();
    // Removed first so that a base already naming this family lists it once, in front.
    families.removeAll(QStringLiteral("Noto Color Emoji"));
    families.prepend(QStringLiteral("Noto Color Emoji"));
    font.setFamilies(families);
    return font;
}

QString emojiText(const QString& text)
{
    QString shown = text;
    shown.remove(QChar(0xFE0F));
    return shown;
}

} // namespace velmora::widgets
