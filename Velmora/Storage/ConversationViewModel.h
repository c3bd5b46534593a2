#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/Storage/Persistence.h"
#include "Velmora/Storage/ReadAgain.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::foundation {
class UserDefaults;
}

namespace velmora::modelaccess {
class ChatGPTAPI;
class ModelSelectionManager;
} // namespace velmora::modelaccess

namespace velmora::chat {
// The per-bot chat view model; the store only holds them, so the chat's header stays out of here.
class ViewModel;
} // namespace velmora::chat

namespace velmora::storage {

// The agent store: every stored bot in display order, and the bot the bot list marks as hovered.
// Main thread only.
class ConversationViewModel : public QObject {
    Q_OBJECT
public:
    // Loads the bots at once.
    explicit ConversationViewModel(QObject* parent = nullptr);
    ~ConversationViewModel() override;

    // The one store of the process, created on first use.
    static ConversationViewModel& shared();
    // Drops the shared store; the next shared() creates and loads a new one.
    static void resetSharedForTesting();

    const std::vector<GPTConversation>& conversations() const { return m_conversations; }
    void setConversations(std::vector<GPTConversation> conversations);

    // A second list for the views; nothing here changes it.
    const std::vector<GPTConversation>& filteredConvs() const { return m_filteredConvs; }
    void setFilteredConvs(std::vector<GPTConversation> conversations);

    // The bot of the current chat (null: none); nothing here changes it.
    GPTConversation currentChat() const { return m_currentChat; }
    void setCurrentChat(const GPTConversation& bot);

    // Null when no bot is hovered.
    GPTConversation hoveredCommand() const { return m_hoveredCommand; }
    void setHoveredCommand(const GPTConversation& bot);

    // Position of hoveredCommand in conversations, -1 when none or not listed. Setting a position
    // outside the list clears hoveredCommand.
    int hoveredIndex() const;
    void setHoveredIndex(int index);

    // The per-bot chat view models by bot uuid; empty until a caller fills it.
    using ViewModels = std::map<QUuid, std::shared_ptr<chat::ViewModel>>;
    const ViewModels& viewModels() const { return m_viewModels; }
    void setViewModels(ViewModels viewModels) { m_viewModels = std::move(viewModels); }

    foundation::UserDefaults& userDefaults() const;
    // A settings key kept with the store; nothing is stored under it.
    QString commandsKey() const { return QStringLiteral("commands"); }

    // Reloads conversations from the store (newest first), applies the saved order and keeps the
    // hovered bot pointing into the list.
    void loadCommands();
    // Clears a hovered bot that is no longer listed.
    void clampHoveredIndex();
    // Bots named in "conversationOrder" first, in that order; all others after them, newest first.
    void applySavedOrder();

Q_SIGNALS:
    void conversationsChanged();
    void filteredConvsChanged();
    void currentChatChanged();
    void hoveredCommandChanged();

private:
    std::vector<GPTConversation> m_conversations;
    std::vector<GPTConversation> m_filteredConvs;
    GPTConversation m_currentChat;
    GPTConversation m_hoveredCommand;
    ViewModels m_viewModels;
    ReadAgain m_readAgain;
};

// Whether the bot takes the application-wide default model: its model source is absent or "default".
bool followsDefaultModel(const GPTConversation& bot);

// The application-wide default model when the user made one of their custom instances the default
// ("defaultSource" "provider"): that instance, or `missing` when the instance named in
// "selectedProviderInstanceId" no longer exists (or none is named). A missing default instance means
// that no default model is chosen until the user picks one: it never turns into an account model.
// Both empty when the default is an account model.
struct DefaultModelInstance {
    std::optional<modelaccess::CustomModelInstance> instance;
    bool missing = false;
};
DefaultModelInstance defaultModelInstance();
// The same, looked up among `instances` instead of the shared store's.
DefaultModelInstance defaultModelInstance(const QList<modelaccess::CustomModelInstance>& instances);

// The account model a bot's chats go to when they go to the account gateway: its own model, else the
// default account model: the one the settings name, else "velmora-1-mini".
QString accountModelId(const GPTConversation& bot);
QString defaultAccountModelId();

// The model a bot's chats go to, as the model pickers mark it: one of the user's instances, an account
// model (by its slug), or none (a bot that follows a default instance that is gone). A bot that
// follows the default uses the default's.
struct ModelInUse {
    enum class Kind { none, instance, account };
    Kind kind = Kind::none;
    QString id; // the instance's id, or the account model's slug

    bool isInstance(const QString& instanceId) const { return kind == Kind::instance && id == instanceId; }
    bool isAccountModel(const QString& slug) const { return kind == Kind::account && id == slug; }
    bool operator==(const ModelInUse&) const = default;
};
ModelInUse modelInUse(const GPTConversation& bot);

// A new chat client configured from the bot's model source: its custom instance for "instance"
// bots, the default instance for bots that follow a default that is an instance, else the account
// gateway with the bot's model, the default model or "velmora-1-mini". No network traffic; cannot
// fail. An "instance" bot whose instance is gone, and a bot that follows a default instance that is
// gone, get a client whose sends throw ChatRequestError (MissingInstance, NoDefaultModel) before
// anything goes out.
std::shared_ptr<modelaccess::ChatGPTAPI> makeChatAPI(const GPTConversation& bot);

// Where the remote catalogue lists a model: the first provider, walked in the catalogue's own
// provider order (providers missing from that order after it, by name), and the entry's context size.
struct CatalogueMatch {
    QString provider;
    std::optional<qint64> contextTokens;
};
std::optional<CatalogueMatch> findInCatalogue(
    const modelaccess::ModelSelectionManager& manager, const QString& model);

// A throw-away "Ask a Question" bot in the scratch context that no fetch of the store finds; the
// quick command panel sends its rewrites as this bot.
GPTConversation makeDefaultAgent();

} // namespace velmora::storage
