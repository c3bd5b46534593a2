#pragma once

#include "Velmora/Bots/ConversationPreferenceViewModel.h"
#include "Velmora/Bots/PromptTemplate.h"

#include <functional>

class QDialog;
class QWidget;

namespace velmora::bots {

// The bot editor as a sheet over `parent` (a window of its own without one). `onSaved` runs when a
// Done or Delete that succeeded closes it. The dialog deletes itself when closed.
QDialog* makeBotEditorDialog(QWidget* parent, const storage::GPTConversation& bot,
    ConversationPreferenceMode mode, std::function<void()> onSaved = {});

// The template picker as a sheet over `parent`, at least 560 x 520; `onPick` gets each clicked
// template (the presenter makes the bot and closes the sheet). Deletes itself when closed.
QDialog* makeTemplatePickerDialog(
    QWidget* parent, int resetKey, std::function<void(const PromptTemplate& prompt)> onPick);

// Installs the editor and the template picker in the shell's hooks.
void installShellHooks();

} // namespace velmora::bots
