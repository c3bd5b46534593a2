#include "Velmora/Bots/BotEditorDialogs.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/Bots/BotTemplatePicker.h"
#include "Velmora/Bots/ConversationPreferenceView.h"
#include "Velmora/Bots/LegacyBotSettingsSheet.h"
#include "Velmora/MainWindow/ShellHooks.h"

#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::bots {

QDialog* makeBotEditorDialog(QWidget* parent, const storage::GPTConversation& bot,
    ConversationPreferenceMode mode, std::function<void()> onSaved)
{
    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* view = new ConversationPreferenceView(new ConversationPreferenceViewModel(bot, mode), dialog);
    dialog->setWindowTitle(view->viewModel()->title());
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    dialog->resize(QSize(520, 640).expandedTo(dialog->sizeHint()));
    auto finished = std::make_shared<bool>(false);
    QObject::connect(
        view, &ConversationPreferenceView::finished, dialog, [dialog, finished, onSaved](bool stored) {
            *finished = true;
            if (stored && onSaved)
                onSaved();
            dialog->done(stored ? QDialog::Accepted : QDialog::Rejected);
        });
    // Escape or the window's close button leave as Cancel does.
    QObject::connect(dialog, &QDialog::rejected, view, [view, finished] {
        if (!*finished)
            view->viewModel()->cancel();
    });
    return dialog;
}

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
        return makeTemplatePickerDialog(parent, resetKey, [onPick](const PromptTemplate& prompt) {
            if (onPick)
                onPick(prompt.title, prompt.prompt);
        });
    };
}

} // namespace velmora::bots
