#pragma once

#include <QString>

#include <optional>

namespace velmora::desktop {
class Clipboard;
}

namespace velmora::quickcommand {

// A handler for another application handing its selected text over on a clipboard: it takes the text
// and hands back an empty one. Nothing registers it; it is ready for a desktop service that would.
class CMDKService {
public:
    // Reads the clipboard's plain text; with text there (an empty one counts), empties the clipboard and
    // writes the empty text back, leaving `error` untouched. Without plain text it sets `error` and leaves
    // the clipboard as it was. `userData` is not used.
    void handleSelectedText(desktop::Clipboard& pasteboard, const std::optional<QString>& userData,
        std::optional<QString>* error);
};

} // namespace velmora::quickcommand
