/*
 * Holds one bot while its form is edited and turns form actions into writes on that bot, saves and
 * navigation. Setters write the bot at once and signal only a real change. A save or delete
 * answers with a result that is final or still following another write; done() and deleteBot()
 * feed both the immediate result and the later callback into one closing function each, which
 * updates m_saving, the error text and the page shown. After a save or delete is started, the
 * agent store is reloaded and then the hot keys are registered again.
 */
#include "Velmora/Bots/ConversationPreferenceViewModel.h"

#include "Platform/Desktop/GlobalShortcuts.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/Bots/EmojiManager.h"
#include "Velmora/MainWindow/Navigation.h"
#include "Velmora/ModelAccess/ModelDisplayName.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/HotKeyName.h"
#include "Velmora/Storage/HotKeyRegistrar.h"
#include "Velmora/Storage/SettingsKeys.h"

namespace velmora::bots {

using foundation::diag;
using foundation::L;
using storage::GPTConversation;

// The selected-text choice, the context switch and the prompt are mirrored in members, while name,
// icon and model are read from the bot on demand. m_icon starts empty even when the bot has an
// icon, so the first emoji picked counts as a change.
ConversationPreferenceViewModel::ConversationPreferenceViewModel(const GPTConversation& conversation,
    ConversationPreferenceMode mode, storage::ConversationViewModel* commandStore,
    mainwindow::PathManager* pathManager, EmojiManager* emojis, QObject* parent)
    : QObject(parent)
    , m_conversation(conversation)
    , m_mode(mode)
    , m_commandStore(commandStore)
    , m_pathManager(pathManager)
    , m_emojis(emojis)
    , m_autoAddSelectedText(conversation.autoAddSelectedText_())
    , m_oneTimeChat(conversation.withContext_())
    , m_prompt(conversation.prompt_().value_or(QString()))
{
}

ConversationPreferenceViewModel::~ConversationPreferenceViewModel() = default;

// The shared store is looked up on each call and only when no pointer was given. A given pointer
// is not owned and must outlive this object.
storage::ConversationViewModel& ConversationPreferenceViewModel::commandStore() const
{
    return m_commandStore ? *m_commandStore : storage::ConversationViewModel::shared();
}

mainwindow::PathManager& ConversationPreferenceViewModel::pathManager() const
{
    return m_pathManager ? *m_pathManager : mainwindow::PathManager::shared();
}

QString ConversationPreferenceViewModel::title() const
{
    return L(
        m_mode == ConversationPreferenceMode::add ? QStringLiteral("new_bot") : QStringLiteral("edit_bot"));
}

QString ConversationPreferenceViewModel::name() const
{
    return m_conversation.name_().value_or(QString());
}

void ConversationPreferenceViewModel::setName(const QString& name)
{
    // A bot with no name reads as empty here, so setting an empty name on it changes nothing and
    // emits nothing.
    if (name == this->name())
        return;
    m_conversation.setName_(name);
    Q_EMIT nameChanged();
}

void ConversationPreferenceViewModel::setPrompt(const QString& prompt)
{
    if (prompt == m_prompt)
        return;
    m_prompt = prompt;
    diag(QStringLiteral("prompt changed"));
    m_conversation.setPrompt_(prompt);
    Q_EMIT promptChanged();
}

void ConversationPreferenceViewModel::setOneTimeChat(bool value)
{
    if (value == m_oneTimeChat)
        return;
    m_oneTimeChat = value;
    m_conversation.setWithContext_(value);
    Q_EMIT oneTimeChatChanged();
}

void ConversationPreferenceViewModel::setAutoAddSelectedText(bool value)
{
    // openChatDescription() depends on this flag and has no signal of its own, so its text must be
    // read again on autoAddSelectedTextChanged.
    if (value == m_autoAddSelectedText)
        return;
    m_autoAddSelectedText = value;
    m_conversation.setAutoAddSelectedText_(value);
    Q_EMIT autoAddSelectedTextChanged();
}

QString ConversationPreferenceViewModel::openChatDescription() const
{
    return L(m_autoAddSelectedText ? QStringLiteral("open_chat_desc_send")
                                   : QStringLiteral("open_chat_desc_context"));
}

QString ConversationPreferenceViewModel::icon() const
{
    return m_conversation.icon_().value_or(QString());
}

EmojiManager& ConversationPreferenceViewModel::emojiCatalogue() const
{
    return m_emojis ? *m_emojis : EmojiManager::shared();
}

void ConversationPreferenceViewModel::iconButtonPressed()
{
    // The random emoji goes through setIconSelection, so it is saved before the picker opens. The
    // result is not needed here: a failure shows through errorMessage, and the picker opens
    // anyway.
    if (icon().isEmpty()) {
        EmojiManager& emojis = emojiCatalogue();
        // With an empty catalogue there is nothing to draw: the picker opens with nothing chosen.
        if (const auto random = emojis.randomEmoji())
            setIconSelection(random);
    }
    Q_EMIT iconPickerRequested();
}

bool ConversationPreferenceViewModel::setIconSelection(const std::optional<Emoji>& icon)
{
    const QString before = m_icon ? m_icon->emoji : QString();
    const QString after = icon ? icon->emoji : QString();
    // Comparing has_value as well as the text keeps no selection apart from an emoji whose text is
    // empty.
    const bool changed = m_icon.has_value() != icon.has_value() || before != after;
    m_icon = icon;
    if (!changed)
        return true;
    diag(QStringLiteral("emoji selected ") + (icon ? after : QStringLiteral("<none>")));
    m_conversation.setIcon_(icon ? std::optional<QString>(after) : std::nullopt);
    // Emitted before the save, so the new icon shows even when storing it fails.
    Q_EMIT iconChanged();
    // The callback can run after the editor is gone, hence the QPointer. Only a late failure needs
    // handling, since success has nothing left to do.
    const auto saved = m_conversation.save([self = QPointer(this)](const store::SaveResult& later) {
        if (self && later.isFailed())
            self->setErrorMessage(L(QStringLiteral("bot_icon_save_failed")));
    });
    commandStore().loadCommands();
    storage::HotKeyRegistrar::installed().registerAllHotKeys();
    setErrorMessage(saved ? QString() : L(QStringLiteral("bot_icon_save_failed")));
    return bool(saved);
}

QString ConversationPreferenceViewModel::modelTitle(const GPTConversation& bot,
    const modelaccess::ProviderStore& providers, const modelaccess::ModelSelectionManager& manager,
    const QString& selectedProvider, const QString& selectedModelId,
    const storage::DefaultModelInstance& defaultInstance)
{
    const QString source = bot.modelSource_().value_or(QStringLiteral("default"));
    // When the default is an account model, both checks fail and the title comes from the bot's
    // own model id or, without one, from the selected model in the settings.
    if (source == QLatin1String("default")) {
        if (const auto& instance = defaultInstance.instance)
            return modelaccess::instanceDisplayName(*instance);
        // Such a bot sends nothing: the model the settings still name was the deleted instance's.
        if (defaultInstance.missing)
            return L(QStringLiteral("no_default_model"));
    }
    if (source == QLatin1String("instance")) {
        const QString instanceId = bot.modelInstanceId_().value_or(QString());
        // A bot with its own instance never falls through to the account titles: no match by id,
        // including a bot with no instance id, gives the deleted-instance text.
        for (const auto& instance : providers.providers()) {
            if (instance.id == instanceId)
                return modelaccess::instanceDisplayName(instance);
        }
        return L(QStringLiteral("deleted_model_instance"));
    }
    const QString modelId = bot.modelId_().value_or(QString());
    // The two fallbacks below are independent: an empty model id with an empty provider gives the
    // built-in model under "openai", while a model id "m1" with an empty provider gives "m1" under
    // "openai".
    if (!modelId.isEmpty())
        return modelaccess::modelDisplayName(modelId, QString(), manager);
    // The model such a bot's chats go to, named as the chat and Settings name it.
    return modelaccess::modelDisplayName(
        selectedModelId.isEmpty() ? QString::fromLatin1(modelaccess::kBuiltInModelId) : selectedModelId,
        selectedProvider.isEmpty() ? QStringLiteral("openai") : selectedProvider, manager);
}

QString ConversationPreferenceViewModel::modelTitle() const
{
    return modelTitle(m_conversation, modelaccess::ProviderStore::shared(),
        modelaccess::ModelSelectionManager::shared(), storage::Defaults::selectedProvider().get(),
        storage::Defaults::selectedModelId().get(), storage::defaultModelInstance());
}

bool ConversationPreferenceViewModel::isInstanceSelected(
    const modelaccess::CustomModelInstance& instance) const
{
    return storage::modelInUse(m_conversation).isInstance(instance.id);
}

// The provider is ignored, so equal slugs from two providers both show as selected.
bool ConversationPreferenceViewModel::isAccountSelected(const QString&, const QString& slug) const
{
    return storage::modelInUse(m_conversation).isAccountModel(slug);
}

void ConversationPreferenceViewModel::pickInstance(const modelaccess::CustomModelInstance& instance)
{
    m_conversation.setModelSource_(QStringLiteral("instance"));
    m_conversation.setModelInstanceId_(instance.id);
    // Clearing the model id matters because modelTitle would show a leftover one if the source
    // became "default" again. The signal comes after all three writes, so listeners never read a
    // mix of old and new.
    m_conversation.setModelId_(QString());
    Q_EMIT modelChanged();
}

void ConversationPreferenceViewModel::pickRemote(const modelaccess::RemoteModelItem& model)
{
    m_conversation.setModelSource_(QStringLiteral("account"));
    m_conversation.setModelId_(model.slug);
    m_conversation.setModelInstanceId_(QString());
    Q_EMIT modelChanged();
}

QString ConversationPreferenceViewModel::editModeName() const
{
    return storage::HotKeyName::editMode(m_conversation);
}

QString ConversationPreferenceViewModel::chatModeName() const
{
    return storage::HotKeyName::chatMode(m_conversation);
}

void ConversationPreferenceViewModel::shortcutRecorded(
    const QString& name, const std::optional<desktop::Shortcut>& shortcut)
{
    // This acts at once, without waiting for Done, and cancel() does not undo it.
    if (shortcut)
        storage::HotKeyRegistrar::installed().registerHotKeys(m_conversation);
    else
        desktop::KeyboardShortcuts::shared().reset(name);
}

std::optional<QString> ConversationPreferenceViewModel::shortcutHolder(
    const QString& name, const desktop::Shortcut& shortcut) const
{
    const auto& store = desktop::KeyboardShortcuts::shared();
    const QString edit = editModeName();
    const QString chat = chatModeName();
    // Any name other than the edit one is treated as the chat recorder's. The bot's other key is
    // checked first, so its message wins over whatever hotKeyHolder would find, and chords are
    // compared rather than the shortcuts themselves.
    const QString other = name == edit ? chat : edit;
    if (const auto stored = store.shortcut(other);
        stored && desktop::chordForShortcut(*stored) == desktop::chordForShortcut(shortcut))
        return L(QStringLiteral("hotkey_holder_same_bot"));
    return storage::hotKeyHolder(store, commandStore().conversations(), shortcut, { edit, chat });
}

bool ConversationPreferenceViewModel::done()
{
    if (m_saving)
        return false;
    const auto name = m_conversation.name_();
    // Only a missing or empty name is replaced; one made of spaces is kept. The replacement goes
    // into the edited bot, so the field shows it even if the save then fails.
    if (!name || name->isEmpty()) {
        m_conversation.setName_(QStringLiteral("Untitled"));
        Q_EMIT nameChanged();
    }
    GPTConversation saving = m_conversation;
    switch (m_mode) {
    case ConversationPreferenceMode::add: {
        // The copy is made once and kept until it is stored, so a retry after a failure saves the
        // same copy instead of making a second bot. A new editable field must be added to the list
        // in the else branch, or edits made between two tries are lost.
        if (m_pendingCopy.isNull()) {
            m_pendingCopy = m_conversation.copy();
        } else {
            // Edits made after a failed Done went to the bot being edited: carry them over.
            m_pendingCopy.setName_(m_conversation.name_());
            m_pendingCopy.setPrompt_(m_conversation.prompt_());
            m_pendingCopy.setIcon_(m_conversation.icon_());
            m_pendingCopy.setModelSource_(m_conversation.modelSource_().value_or(QStringLiteral("default")));
            m_pendingCopy.setModelId_(m_conversation.modelId_());
            m_pendingCopy.setModelInstanceId_(m_conversation.modelInstanceId_());
            m_pendingCopy.setWithContext_(m_conversation.withContext_());
            m_pendingCopy.setAutoAddSelectedText_(m_conversation.autoAddSelectedText_());
        }
        saving = m_pendingCopy;
        break;
    }
    case ConversationPreferenceMode::edit:
        break;
    // A trial saves nothing and reloads nothing; a ready-made written result takes it through the
    // normal closing path.
    case ConversationPreferenceMode::trial:
        return closeAfterDone(store::SaveResult::written());
    }
    // Cancelled meanwhile: the editor has gone, and the bot is written or its failure printed.
    const auto saved = saving.save([self = QPointer(this)](const store::SaveResult& later) {
        // cancel() clears m_saving, so a result arriving after it neither navigates again nor
        // emits. closeAfterDone runs last because it has side effects, and its false on failure
        // holds back storedLater.
        if (self && self->m_saving && self->closeAfterDone(later))
            Q_EMIT self->storedLater();
    });
    commandStore().loadCommands();
    storage::HotKeyRegistrar::installed().registerAllHotKeys();
    return closeAfterDone(saved);
}

bool ConversationPreferenceViewModel::closeAfterDone(const store::SaveResult& saved)
{
    // Set from every result, so a following save locks Done and Delete, and the final one, written
    // or failed, unlocks them.
    setSaving(saved.isFollowing());
    if (saved.isFollowing())
        return false; // the editor closes once the bot is written, or says why it was not
    if (saved.isFailed()) {
        setErrorMessage(L(QStringLiteral("bot_save_failed")));
        return false;
    }
    if (m_mode == ConversationPreferenceMode::add) {
        // Dropped only after success.
        m_pendingCopy = {};
        commandStore().setHoveredIndex(0);
    }
    setErrorMessage(QString());
    pathManager().back();
    return true;
}

bool ConversationPreferenceViewModel::deleteBot()
{
    // The mode is not checked here; canDelete() is what rules out add mode.
    if (m_saving)
        return false;
    const auto deleted = m_conversation.deleteBot([self = QPointer(this)](const store::SaveResult& later) {
        if (self && self->m_saving && self->closeAfterDelete(later))
            Q_EMIT self->storedLater();
    });
    commandStore().loadCommands();
    storage::HotKeyRegistrar::installed().registerAllHotKeys();
    return closeAfterDelete(deleted);
}

bool ConversationPreferenceViewModel::closeAfterDelete(const store::SaveResult& deleted)
{
    setSaving(deleted.isFollowing());
    if (deleted.isFollowing())
        return false;
    if (deleted.isFailed()) {
        setErrorMessage(L(QStringLiteral("bot_delete_failed")));
        return false;
    }
    setErrorMessage(QString());
    // Goes to the main page, where Done and Cancel go back one step.
    pathManager().toMain();
    return true;
}

void ConversationPreferenceViewModel::setSaving(bool saving)
{
    if (saving == m_saving)
        return;
    m_saving = saving;
    Q_EMIT savingChanged();
}

void ConversationPreferenceViewModel::cancel()
{
    // Must come before leaving: it makes a pending save's callback ignore its result. The write
    // itself is not stopped, and edits already in the bot stay there.
    setSaving(false);
    pathManager().back();
}

void ConversationPreferenceViewModel::setErrorMessage(const QString& message)
{
    // A second failure with the same text emits nothing, because the message is already showing.
    if (message == m_errorMessage)
        return;
    m_errorMessage = message;
    Q_EMIT errorMessageChanged();
}

} // namespace velmora::bots
