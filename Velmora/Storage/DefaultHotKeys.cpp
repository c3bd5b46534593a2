#include "Velmora/Storage/DefaultHotKeys.h"

namespace velmora::storage {

using foundation::Modifier;
using foundation::ModifierFlags;

namespace {

// Mac chord -> Linux modifiers. The Mac defaults are Option-letter and Option-Command-letter. Held
// literally (Alt+letter, Alt+Super+letter) they would do harm here: a grabbed Alt+letter steals the
// menu mnemonic of that letter from every application, Alt+Space opens the window menu in most
// window managers, and Super chords belong to the desktop shell. Ctrl+Alt is free in nearly every
// application and desktop, and Shift keeps the Option-Command set apart from the Option set.
struct ChordMapping {
    MacChord mac;
    ModifierFlags linux;
};
const ChordMapping kChordMappings[] = {
    { MacChord::Option, Modifier::Control | Modifier::Alt },
    { MacChord::OptionCommand, Modifier::Control | Modifier::Alt | Modifier::Shift },
};

} // namespace

ModifierFlags linuxModifiers(MacChord chord)
{
    for (const ChordMapping& mapping : kChordMappings) {
        if (mapping.mac == chord)
            return mapping.linux;
    }
    return {};
}

ModifierFlags DefaultHotKey::modifiers() const
{
    return linuxModifiers(designedAs);
}

quint32 DefaultHotKey::keysym() const
{
    // Latin-1 key symbols equal their character codes.
    if (key >= 'A' && key <= 'Z')
        return static_cast<quint32>(key - 'A' + 'a');
    return static_cast<quint32>(static_cast<unsigned char>(key));
}

QString DefaultHotKey::text() const
{
    QString out;
    const ModifierFlags flags = modifiers();
    if (flags.testFlag(Modifier::Control))
        out += QStringLiteral("Ctrl+");
    if (flags.testFlag(Modifier::Alt))
        out += QStringLiteral("Alt+");
    if (flags.testFlag(Modifier::Shift))
        out += QStringLiteral("Shift+");
    if (flags.testFlag(Modifier::Super))
        out += QStringLiteral("Super+");
    out += key == ' ' ? QStringLiteral("Space") : QString(QLatin1Char(key));
    return out;
}

std::optional<DefaultHotKey> applicationDefaultHotKey(const QString& name)
{
    if (name == QLatin1String("quickAsk"))
        return DefaultHotKey { ' ', MacChord::Option };
    // Also the default of the built-in "Mac App Development" bot: the two were designed alike.
    if (name == QLatin1String("menuBar"))
        return DefaultHotKey { 'M', MacChord::OptionCommand };
    return std::nullopt;
}

} // namespace velmora::storage
