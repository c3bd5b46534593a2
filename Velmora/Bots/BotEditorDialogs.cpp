/*
 * Supplies the shell with two bot dialogs through the shared ShellHooks: each hook is a factory
 * that builds nothing until it is called. A chosen template travels from the picker to the
 * dialog's callback, and the hook passes on just its title and prompt.
 */
#include "Velmora/Bots/BotEditorDialogs.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/Bots/BotTemplatePicker.h"
#include "Velmora/Bots/LegacyBotSettingsSheet.h"
#include "Velmora/MainWindow/ShellHooks.h"

#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::bots {

QDialog* makeTemplatePickerDialog(
    QWidget* parent, int resetKey, std::function<void(const PromptTemplate& prompt)> onPick)
{
    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* picker = new BotTemplatePicker(resetKey, dialog);
    dialog->setWindowTitle(foundation::L(QStringLiteral("选择机器人模板")));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(picker);
    dialog->setMinimumSize(560, 520);
    // An empty callback is allowed here; calling an empty std::function would throw.
    QObject::connect(picker, &BotTemplatePicker::picked, dialog, [onPick](const PromptTemplate& prompt) {
        if (onPick)
            onPick(prompt);
    });
    return dialog;
}

void installShellHooks()
{
    auto& hooks = mainwindow::ShellHooks::shared();
    hooks.makeBotSettingsSheet
        = [](QWidget* parent, const storage::GPTConversation& bot, std::function<void()> onSaved) {
              return new LegacyBotSettingsSheet(bot, std::move(onSaved), parent);
          };
    hooks.makeTemplatePicker = [](QWidget* parent, int resetKey,
                                   std::function<void(const QString& title, const QString& prompt)> onPick) {
        // This wrapper is never empty itself, so the check inside the dialog cannot notice a
        // missing `onPick`; it has to be checked again here.
        return makeTemplatePickerDialog(parent, resetKey, [onPick](const PromptTemplate& prompt) {
            if (onPick)
                onPick(prompt.title, prompt.prompt);
        });
    };
}

} // namespace velmora::bots
