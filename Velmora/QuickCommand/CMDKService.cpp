/*
 * Takes the plain text off a clipboard, passes it through contentForLog into the diagnostic log
 * and leaves an empty text in its place.
 */
#include "Velmora/QuickCommand/CMDKService.h"

#include "Platform/Desktop/Clipboard.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"

namespace velmora::quickcommand {

using foundation::diag;

void CMDKService::handleSelectedText(
    desktop::Clipboard& pasteboard, const std::optional<QString>&, std::optional<QString>* error)
{
    diag(QStringLiteral("processSelectedText CLIPBOARD"));
    const std::optional<QString> text = pasteboard.text();
    if (!text) {
        // A caller may pass a null pointer here; the early return then comes without a message.
        if (error)
            *error = foundation::L(QStringLiteral("quick_command_no_clipboard_text"));
        return;
    }
    diag(QStringLiteral("processSelectedText content: ") + foundation::contentForLog(*text));
    pasteboard.setText(QString());
}

} // namespace velmora::quickcommand
