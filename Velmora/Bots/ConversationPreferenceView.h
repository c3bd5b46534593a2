#pragma once

#include "Velmora/Bots/ConversationPreferenceViewModel.h"

#include <QWidget>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QToolButton;

namespace velmora::pickers {
class QuickModelPickerView;
}
namespace velmora::widgets {
class AnchoredPopover;
class ShortcutRecorder;
} // namespace velmora::widgets

namespace velmora::bots {

class ConversationIconView;
class EmojiPickerView;

// The bot editor form: icon, name, system prompt, model, send-with-context, the two hot keys and the
// selected-text choice, with Cancel, Delete (not when adding) and Done. All logic is in the view
// model; `finished` says when the editor may close.
class ConversationPreferenceView final : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of the view model.
    explicit ConversationPreferenceView(ConversationPreferenceViewModel* model, QWidget* parent = nullptr);

    ConversationPreferenceViewModel* viewModel() const { return m_model; }

    QPushButton* iconButton() const { return m_iconButton; }
    ConversationIconView* iconView() const { return m_iconView; }
    QLineEdit* nameField() const { return m_name; }
    QPlainTextEdit* promptEditor() const { return m_prompt; }
    QToolButton* modelButton() const { return m_modelButton; }
    QCheckBox* contextSwitch() const { return m_context; }
    widgets::ShortcutRecorder* editModeRecorder() const { return m_editRecorder; }
    widgets::ShortcutRecorder* chatModeRecorder() const { return m_chatRecorder; }
    QRadioButton* useAsContext() const { return m_asContext; }
    QRadioButton* useAsMessage() const { return m_asMessage; }
    QLabel* openChatDescription() const { return m_openChatDescription; }
    QLabel* errorLabel() const { return m_error; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* deleteButton() const { return m_delete; }
    QPushButton* doneButton() const { return m_done; }
    widgets::AnchoredPopover* emojiPopover() const { return m_emojiPopover; }
    // The picker shown in the popover, while it is shown.
    EmojiPickerView* emojiPicker() const;
    widgets::AnchoredPopover* modelPopover() const { return m_modelPopover; }
    // The quick model picker shown in the popover, while it is shown.
    pickers::QuickModelPickerView* modelPicker() const;

    // The size that shows the whole form without scrolling: what a window holding the editor asks
    // for, within its screen.
    QSize sizeHint() const override;

Q_SIGNALS:
    // The editor may close: after Cancel (stored false) or a Done or Delete that succeeded (true).
    void finished(bool stored);

private:
    void refreshIcon();
    void refreshModel();
    void refreshError();
    void openEmojiPicker();
    void toggleModelPicker();

    ConversationPreferenceViewModel* m_model = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPushButton* m_iconButton = nullptr;
    ConversationIconView* m_iconView = nullptr;
    QLabel* m_addIcon = nullptr;
    QLineEdit* m_name = nullptr;
    QPlainTextEdit* m_prompt = nullptr;
    QToolButton* m_modelButton = nullptr;
    QCheckBox* m_context = nullptr;
    widgets::ShortcutRecorder* m_editRecorder = nullptr;
    widgets::ShortcutRecorder* m_chatRecorder = nullptr;
    QRadioButton* m_asContext = nullptr;
    QRadioButton* m_asMessage = nullptr;
    QLabel* m_openChatDescription = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_done = nullptr;
    widgets::AnchoredPopover* m_emojiPopover = nullptr;
    widgets::AnchoredPopover* m_modelPopover = nullptr;
    int m_modelPickerResetKey = 0;
};

} // namespace velmora::bots
