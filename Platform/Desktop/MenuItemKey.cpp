/*
 * Turns a menu item's binding text into a key that can be compared. The text is cut down to its
 * shortcut part; a leading "<" sends it to the GTK parser, anything else to the Qt one. Both end
 * in fromCombination(), which alone fills the result, so one chord compares equal in either
 * notation: "<Control>v" and "Ctrl+V" both give character "V" with modifiers 0.
 */
#include "Platform/Desktop/MenuItemKey.h"

#include "Platform/Desktop/AccessibilityElement.h"

#include <QKeySequence>
#include <QStringList>

namespace velmora::desktop {
namespace {

std::optional<MenuItemKey> fromCombination(QKeyCombination combination)
{
    const Qt::Key key = combination.key();
    // A modifier or lock key by itself is no command key; Qt numbers these in one run from
    // Key_Shift to Key_ScrollLock.
    if (key == Qt::Key_unknown || key == 0 || (key >= Qt::Key_Shift && key <= Qt::Key_ScrollLock))
        return std::nullopt;
    const Qt::KeyboardModifiers held = combination.keyboardModifiers();
    MenuItemKey result;
    result.virtualKey = int(key);
    // Qt key codes below 0x01000000 are character codes, so Key_V (0x56) becomes "V"; the others,
    // such as Delete, get their portable name.
    result.character = key < 0x01000000 ? QString(QChar(char16_t(key))).toUpper()
                                        : QKeySequence(key).toString(QKeySequence::PortableText);
    // Ctrl is the assumed modifier, so its absence sets a bit: F5 alone gives kMenuItemNoPrimary,
    // Ctrl+Shift+V only kMenuItemShift.
    if (!held.testFlag(Qt::ControlModifier))
        result.modifiers |= kMenuItemNoPrimary;
    if (held.testFlag(Qt::ShiftModifier))
        result.modifiers |= kMenuItemShift;
    if (held.testFlag(Qt::AltModifier))
        result.modifiers |= kMenuItemAlt;
    if (held.testFlag(Qt::MetaModifier))
        result.modifiers |= kMenuItemSuper;
    return result;
}

// GTK's accelerator form: "<Control><Shift>v", "<Primary>Delete".
std::optional<MenuItemKey> fromGtkAccelerator(const QString& text)
{
    Qt::KeyboardModifiers held;
    qsizetype at = 0;
    while (at < text.size() && text[at] == QLatin1Char('<')) {
        const qsizetype close = text.indexOf(QLatin1Char('>'), at);
        if (close < 0)
            return std::nullopt;
        const QString name = text.mid(at + 1, close - at - 1).toLower();
        if (name == QLatin1String("control") || name == QLatin1String("ctrl") || name == QLatin1String("ctl")
            || name == QLatin1String("primary"))
            held |= Qt::ControlModifier;
        else if (name == QLatin1String("shift") || name == QLatin1String("shft"))
            held |= Qt::ShiftModifier;
        else if (name == QLatin1String("alt") || name == QLatin1String("mod1"))
            held |= Qt::AltModifier;
        else if (name == QLatin1String("super") || name == QLatin1String("meta")
            || name == QLatin1String("hyper"))
            held |= Qt::MetaModifier;
        else
            return std::nullopt;
        at = close + 1;
    }
    const QString keyName = text.mid(at);
    if (keyName.isEmpty())
        return std::nullopt;
    // Only the key is taken from this sequence; the modifiers come from the brackets read above.
    const QKeySequence sequence = keyName.size() == 1
        ? QKeySequence(keyName.toUpper())
        : QKeySequence::fromString(keyName, QKeySequence::PortableText);
    if (sequence.count() != 1)
        return std::nullopt;
    return fromCombination(QKeyCombination(held, sequence[0].key()));
}

std::optional<MenuItemKey> fromQtShortcut(const QString& text)
{
    QKeySequence sequence = QKeySequence::fromString(text, QKeySequence::PortableText);
    if (sequence.isEmpty())
        sequence = QKeySequence::fromString(text, QKeySequence::NativeText);
    // A shortcut of several steps, such as "Ctrl+K, Ctrl+C", has no single key to compare.
    if (sequence.count() != 1)
        return std::nullopt;
    return fromCombination(sequence[0]);
}

} // namespace

std::optional<MenuItemKey> menuItemKeyFromBinding(const QString& binding)
{
    // split() gives at least one part even for empty text, so constLast() is valid. "v;;" has an
    // empty third part and yields none.
    const QStringList parts = binding.split(QLatin1Char(';'));
    // The triple's third part is the shortcut; its first is the mnemonic, which is no command key.
    QString shortcut = parts.size() >= 3 ? parts[2] : parts.constLast();
    shortcut = shortcut.trimmed();
    if (shortcut.isEmpty())
        return std::nullopt;
    if (shortcut.startsWith(QLatin1Char('<')))
        return fromGtkAccelerator(shortcut);
    return fromQtShortcut(shortcut);
}

} // namespace velmora::desktop
