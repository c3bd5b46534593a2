#pragma once

#include "Velmora/Bots/PromptTemplate.h"
#include "Velmora/Storage/Persistence.h"

#include <functional>

class QDialog;
class QWidget;

namespace velmora::bots {

// The template picker as a sheet over `parent`, at least 560 x 520; `onPick` gets each clicked
// template (the presenter makes the bot and closes the sheet). Deletes itself when closed.
QDialog* makeTemplatePickerDialog(
    QWidget* parent, int resetKey, std::function<void(const PromptTemplate& prompt)> onPick);

// Installs the bot settings sheet and the template picker in the shell's hooks.
void installShellHooks();

} // namespace velmora::bots
