#pragma once

#include "Platform/Desktop/KeyboardShortcuts.h"
#include "Velmora/Bots/Emoji.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/Persistence.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace velmora::mainwindow {
class PathManager;
}
namespace velmora::modelaccess {
struct CustomModelInstance;
struct RemoteModelItem;
class ModelSelectionManager;
class ProviderStore;
} // namespace velmora::modelaccess
namespace velmora::storage {
class ConversationViewModel;
}

namespace velmora::bots {

class EmojiManager;

enum class ConversationPreferenceMode { add, edit, trial };

// The bot editor's state and actions. Every edit is written into the bot at once; Done saves it (edit
// mode) or stores a copy (add mode); an icon change saves at once. A failed save keeps the editor
// where it is with the error in errorMessage and the edits pending, so Done can be tried again. A
// save that follows a write in progress (a long answer being stored) keeps the editor open, saving,
// until it is written (storedLater: the editor closes) or fails (errorMessage says so).
// Main thread.
class ConversationPreferenceViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString prompt READ prompt WRITE setPrompt NOTIFY promptChanged)
    Q_PROPERTY(bool oneTimeChat READ oneTimeChat WRITE setOneTimeChat NOTIFY oneTimeChatChanged)
    Q_PROPERTY(bool autoAddSelectedText READ autoAddSelectedText WRITE setAutoAddSelectedText NOTIFY
            autoAddSelectedTextChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    // Done or Delete is waiting for its save, which follows a write in progress.
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
public:
    // The agent store, navigation model and catalogue are the shared ones unless given.
    ConversationPreferenceViewModel(const storage::GPTConversation& conversation,
        ConversationPreferenceMode mode, storage::ConversationViewModel* commandStore = nullptr,
        mainwindow::PathManager* pathManager = nullptr, EmojiManager* emojis = nullptr,
        QObject* parent = nullptr);
    ~ConversationPreferenceViewModel() override;

    const storage::GPTConversation& conversation() const { return m_conversation; }
    ConversationPreferenceMode mode() const { return m_mode; }
    // "new_bot" in add mode, "edit_bot" otherwise, localized.
    QString title() const;
    bool canDelete() const { return m_mode != ConversationPreferenceMode::add; }

    QString name() const;
    void setName(const QString& name);
    QString prompt() const { return m_prompt; }
    void setPrompt(const QString& prompt);
    bool oneTimeChat() const { return m_oneTimeChat; }
    void setOneTimeChat(bool value);
    bool autoAddSelectedText() const { return m_autoAddSelectedText; }
    void setAutoAddSelectedText(bool value);
    // "open_chat_desc_send" or "open_chat_desc_context", localized, by the selected-text choice.
    QString openChatDescription() const;

    // The icon: the bot's icon_ (empty when none), and the picker's selection, which starts empty.
    QString icon() const;
    const std::optional<Emoji>& iconSelection() const { return m_icon; }
    // The icon button: a bot without an icon gets a random emoji first (none while the catalogue is
    // empty). The picker opens either way.
    void iconButtonPressed();
    // The picker's selection changed. A different emoji (or none) is written into the bot, which is
    // saved at once, the agent store reloaded and the hot keys registered again. False when the save
    // failed (errorMessage tells; the icon stays in the bot for the next save).
    bool setIconSelection(const std::optional<Emoji>& icon);

    // The model row: its title and the picker's callbacks.
    QString modelTitle() const;
    bool isInstanceSelected(const modelaccess::CustomModelInstance& instance) const;
    bool isAccountSelected(const QString& provider, const QString& slug) const;
    void pickInstance(const modelaccess::CustomModelInstance& instance);
    void pickRemote(const modelaccess::RemoteModelItem& model);

    // The hot keys: the names the two recorders use, and what follows a recorder's change.
    QString editModeName() const;
    QString chatModeName() const;
    void shortcutRecorded(const QString& name, const std::optional<desktop::Shortcut>& shortcut);
    // Who else holds the shortcut that the recorder of `name` was given: this bot's other hot key,
    // another bot, or one of the application's own; none when it is free.
    std::optional<QString> shortcutHolder(const QString& name, const desktop::Shortcut& shortcut) const;

    // The toolbar. done() and deleteBot() answer whether the editor may close; Cancel always may.
    // While their save follows a write in progress they answer false, ignore being pressed again,
    // and emit storedLater once the editor may close.
    bool done();
    bool deleteBot();
    void cancel();

    QString errorMessage() const { return m_errorMessage; }
    bool saving() const { return m_saving; }
    // The emoji catalogue the icon button and the picker use.
    EmojiManager& emojiCatalogue() const;

    // The title rules of the model button, for the catalogue and settings given. `defaultInstance` is
    // the custom instance that is the application's default model (both empty when the default is an
    // account model): a bot that follows the default is titled as the chat names that instance, or as
    // having no default model when that instance is gone; a bot whose own instance is gone says so.
    static QString modelTitle(const storage::GPTConversation& bot,
        const modelaccess::ProviderStore& providers, const modelaccess::ModelSelectionManager& manager,
        const QString& selectedProvider, const QString& selectedModelId,
        const storage::DefaultModelInstance& defaultInstance = {});

Q_SIGNALS:
    void nameChanged();
    void promptChanged();
    void oneTimeChatChanged();
    void autoAddSelectedTextChanged();
    void iconChanged();
    // The picker opens (the icon button was pressed).
    void iconPickerRequested();
    void modelChanged();
    void errorMessageChanged();
    void savingChanged();
    // The save of Done or Delete that followed a write in progress is written: the editor may close.
    void storedLater();

private:
    void setErrorMessage(const QString& message);
    void setSaving(bool saving);
    // What follows the save of Done or Delete, at once or when a save that follows a write ends;
    // whether the editor may close.
    bool closeAfterDone(const store::SaveResult& saved);
    bool closeAfterDelete(const store::SaveResult& deleted);
    storage::ConversationViewModel& commandStore() const;
    mainwindow::PathManager& pathManager() const;

    storage::GPTConversation m_conversation;
    ConversationPreferenceMode m_mode;
    storage::ConversationViewModel* m_commandStore = nullptr;
    mainwindow::PathManager* m_pathManager = nullptr;
    EmojiManager* m_emojis = nullptr;
    bool m_autoAddSelectedText = false;
    bool m_oneTimeChat = false;
    QString m_prompt;
    std::optional<Emoji> m_icon;
    // Add mode: the copy a failed Done left unsaved, saved again by the next Done.
    storage::GPTConversation m_pendingCopy;
    QString m_errorMessage;
    bool m_saving = false;
};

} // namespace velmora::bots
