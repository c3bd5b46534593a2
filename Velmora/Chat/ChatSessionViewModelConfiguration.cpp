#include "Velmora/Chat/ChatSessionViewModel.h"

#include "Platform/Foundation/Localizer.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/ChatSessionViewModelInternal.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ModelDisplayName.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/ConversationViewModel.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QCoroFuture>

namespace velmora::chat {

using foundation::L;
using foundation::LF;
using modelaccess::ChatGPTAPI;
using storage::GPTConversation;

using detail::awaitDetached;

namespace {

const QString kFallbackModel = QString::fromLatin1(modelaccess::kBuiltInModelId);

// Spaces and tabs only, as a base URL typed into a field is checked.
QString trimBlanks(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace

QString maskKey(const QString& key)
{
    if (key.isEmpty())
        return {};
    if (key.size() > 6)
        return QString(key.size() - 6, QLatin1Char('*')) + key.right(6);
    return QString(key.size(), QLatin1Char('*'));
}

// --- configuration ------------------------------------------------------------------------------------

ChatSessionViewModel::Resolved ChatSessionViewModel::resolveSendConfiguration(const GPTConversation& bot)
{
    const qint64 maxToken = storage::Defaults::maxToken().get();
    const QString source = bot.modelSource_().value_or(QStringLiteral("default"));
    const QString systemPrompt = bot.prompt_().value_or(QString());
    const bool withContext = bot.withContext_();

    QString provider;
    QString model;
    QString baseURL;
    QString key;
    bool gateway = false;
    QString missingInstance;
    QString usedInstance;
    QString keyringReason;
    QString keyringAdvice;
    bool keyPending = false;
    bool keyringLocked = false;
    bool keyringRefuses = false;
    bool defaultInstanceMissing = false;
    bool resolved = false;

    auto useInstance = [&](const modelaccess::CustomModelInstance& instance) {
        provider
            = instance.provider == QLatin1String("compatible") ? QStringLiteral("openai") : instance.provider;
        model = instance.modelId;
        baseURL = instance.baseURL;
        // Never waits for the keychain here: the main thread asks while it opens the chat. A key not
        // yet read is read by the client at its send.
        const modelaccess::TokenLookup lookup = modelaccess::ProviderStore::shared().cachedToken(instance.id);
        key = lookup.token.value_or(QString());
        keyringReason = lookup.keyringReason;
        keyringAdvice = lookup.keyringFailed() ? modelaccess::keyringFailureAdvice(lookup.status) : QString();
        keyPending = lookup.status == modelaccess::TokenLookup::Status::Pending;
        keyringLocked = lookup.status == modelaccess::TokenLookup::Status::KeyringLocked;
        keyringRefuses = lookup.keyringRefuses();
        usedInstance = instance.id;
        resolved = true;
    };

    if (source == QLatin1String("instance")) {
        const QString instanceId = bot.modelInstanceId_().value_or(QString());
        for (const auto& instance : modelaccess::ProviderStore::shared().providers()) {
            if (instance.id == instanceId) {
                useInstance(instance);
                break;
            }
        }
        if (!resolved) {
            // Never the gateway with the account's token for a bot that chose its own endpoint.
            missingInstance = instanceId.isEmpty() ? QStringLiteral("-") : instanceId;
            model = bot.modelId_().value_or(QString());
            provider = QStringLiteral("openai");
            resolved = true;
        }
    } else if (storage::followsDefaultModel(bot)) {
        // A bot that follows the default goes wherever the user made the default, their own
        // instance included. Without that instance no default is chosen: the account's model is not
        // what the user picked, so nothing goes anywhere until they pick one.
        const storage::DefaultModelInstance chosen = storage::defaultModelInstance();
        if (chosen.instance) {
            useInstance(*chosen.instance);
        } else if (chosen.missing) {
            defaultInstanceMissing = true;
            provider = QStringLiteral("openai");
            resolved = true;
        }
    }
    if (!resolved) {
        model = bot.modelId_().value_or(QString());
        if (model.isEmpty())
            model = storage::Defaults::selectedModelId().get();
        if (model.isEmpty())
            model = kFallbackModel;
        if (const auto match
            = storage::findInCatalogue(modelaccess::ModelSelectionManager::shared(), model)) {
            provider = match->provider;
        } else {
            provider = storage::Defaults::selectedProvider().get();
            if (provider.isEmpty())
                provider = QStringLiteral("openai");
        }
        gateway = true;
    }

    Resolved result;
    result.api = ChatGPTAPI::create(
        key, model, systemPrompt, 0.5, maxToken, withContext, provider, baseURL, gateway);
    result.api->tokenInstanceId = usedInstance;
    if (!missingInstance.isEmpty()) {
        result.api->refusal = modelaccess::ChatRequestError(
            modelaccess::ChatRequestError::Kind::MissingInstance, missingInstance);
    } else if (defaultInstanceMissing) {
        result.api->refusal
            = modelaccess::ChatRequestError(modelaccess::ChatRequestError::Kind::NoDefaultModel,
                storage::Defaults::selectedProviderInstanceId().get());
    } else if (keyringRefuses) {
        // The key is kept where nothing can read it now (no keyring service, or one that answers
        // with an error): the banner says so, as for the refusals above, and the text waits in the
        // composer.
        result.api->refusal = modelaccess::ChatRequestError(
            modelaccess::ChatRequestError::Kind::KeychainUnavailable, keyringReason, keyringAdvice);
    }
    APISendConfig& config = result.config;
    config.provider = provider;
    config.model = model;
    config.baseURL = baseURL;
    config.keyMasked = maskKey(key);
    config.withContext = withContext;
    config.systemPromptLen = systemPrompt.size();
    config.convId = bot.uuid(); // a bot without one gets one here (saved with the bot's next save)
    config.isAccount = gateway;
    config.missingInstanceId = missingInstance;
    config.instanceId = usedInstance;
    config.defaultInstanceMissing = defaultInstanceMissing;
    config.keyringReason = keyringReason;
    config.keyringAdvice = keyringAdvice;
    config.keyPending = keyPending;
    config.keyringLocked = keyringLocked;
    result.hint = configurationIssues(bot, config);
    return result;
}

std::optional<QString> ChatSessionViewModel::configurationIssues(
    const GPTConversation& bot, const APISendConfig& config)
{
    const QString source = bot.modelSource_().value_or(QStringLiteral("default"));
    if (source == QLatin1String("instance") && !config.missingInstanceId.isEmpty())
        return L(QStringLiteral("instance_missing"));
    if (config.defaultInstanceMissing)
        return L(QStringLiteral("default_instance_missing"));
    // Only an instance lacks what the account gateway brings along by itself.
    if (config.instanceId.isEmpty())
        return std::nullopt;
    QStringList issues;
    if (!config.keyringReason.isEmpty())
        issues << LF(QStringLiteral("instance_token_unreadable_format"), { config.keyringReason });
    else if (config.keyMasked.isEmpty() && !config.keyPending)
        issues << L(QStringLiteral("instance_token_not_configured"));
    if (config.provider != QLatin1String("openai") && trimBlanks(config.baseURL).isEmpty())
        issues << L(QStringLiteral("该实例需要设置 Base URL"));
    if (issues.isEmpty())
        return std::nullopt;
    // Chinese punctuation in Chinese, the English marks in English.
    const QString said = issues.join(L(QStringLiteral("；"))) + L(QStringLiteral("。"));
    // The state of the keyring comes with what the user can do about it, wherever it is said.
    if (!config.keyringReason.isEmpty() && !config.keyringAdvice.isEmpty())
        return LF(QStringLiteral("config_hint_with_advice_format"), { said, config.keyringAdvice });
    return said;
}

QString ChatSessionViewModel::resolveModelLabel(const APISendConfig& config) const
{
    // Nothing is sent for these: no model's name would be true.
    if (!config.missingInstanceId.isEmpty())
        return L(QStringLiteral("deleted_model_instance"));
    if (config.defaultInstanceMissing)
        return L(QStringLiteral("no_default_model"));
    if (!config.instanceId.isEmpty()) {
        for (const auto& instance : modelaccess::ProviderStore::shared().providers()) {
            if (instance.id == config.instanceId)
                return modelaccess::instanceDisplayName(instance);
        }
    }
    return modelaccess::modelDisplayName(
        config.model, config.provider, modelaccess::ModelSelectionManager::shared());
}

bool ChatSessionViewModel::sendRefused() const
{
    // Without the banner's words the send goes on, to say why in the chat.
    return m_api && m_api->refusal && m_configHint;
}

void ChatSessionViewModel::applyConfiguration()
{
    Resolved resolved = resolveSendConfiguration(m_conv);
    // A configuration applied again for the same bot keeps the conversation the client holds.
    if (m_api && m_lastConfig && m_lastConfig->convId == resolved.config.convId) {
        resolved.api->historyList = m_api->historyList;
        resolved.api->historyTokenCount = m_api->historyTokenCount;
    }
    const bool wasRefused = sendRefused();
    m_api = std::move(resolved.api);
    m_lastConfig = resolved.config;
    if (m_configHint != shownHint(resolved.config)) {
        m_configHint = shownHint(resolved.config);
        Q_EMIT configHintChanged();
    }
    if (sendRefused() != wasRefused)
        Q_EMIT sendRefusedChanged();
    updateSendRefusal();
    const QString label = resolveModelLabel(resolved.config);
    if (label != m_modelLabel) {
        m_modelLabel = label;
        Q_EMIT modelLabelChanged();
    }
}

std::optional<QString> ChatSessionViewModel::shownHint(const APISendConfig& config) const
{
    if (!m_errorSaysTheKeyring || !config.keyringLocked)
        return configurationIssues(m_conv, config);
    APISendConfig rest = config;
    rest.keyringReason.clear();
    rest.keyringAdvice.clear();
    // Not "no API key" either: the key is there, locked away.
    rest.keyPending = true;
    return configurationIssues(m_conv, rest);
}

void ChatSessionViewModel::noteErrorSaysTheKeyring()
{
    m_errorSaysTheKeyring = true;
    if (m_lastConfig)
        showConfigHint(shownHint(*m_lastConfig));
}

void ChatSessionViewModel::showConfigHint(const std::optional<QString>& hint)
{
    if (m_configHint == hint)
        return;
    const bool wasRefused = sendRefused();
    m_configHint = hint;
    Q_EMIT configHintChanged();
    if (sendRefused() != wasRefused)
        Q_EMIT sendRefusedChanged();
    updateSendRefusal();
}

void ChatSessionViewModel::applyBot(const GPTConversation& bot)
{
    const bool same = bot.objectID() == m_conv.objectID() && !bot.isNull();
    adoptBot(bot);
    if (!same) {
        setPendingNewSession(false);
        setSelectedSessionID(std::nullopt);
        awaitDetached(reload(true));
    }
}

void ChatSessionViewModel::adoptBot(const GPTConversation& bot)
{
    const bool same = bot.objectID() == m_conv.objectID() && !bot.isNull();
    if (!same && m_api) {
        // Another bot: the old bot's conversation must not travel to the new bot's client.
        m_api->historyList.clear();
        m_api->historyTokenCount = 0;
        m_lastConfig.reset();
    }
    if (!same) {
        // What was counted and said about the old bot's conversation is not true of the new one, nor
        // why a send to the old bot was refused.
        resetTokenHint();
        clearNotice();
        m_refusedSend = RefusedSend::None;
    }
    m_conv = bot;
    applyConfiguration();
    Q_EMIT conversationChanged();
}

void ChatSessionViewModel::refreshConfiguration()
{
    applyConfiguration();
}

void ChatSessionViewModel::scheduleConfigurationRefresh()
{
    // A pick writes several keys in a row: one refresh after the last of them.
    if (m_configurationRefreshQueued)
        return;
    m_configurationRefreshQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_configurationRefreshQueued = false;
            applyConfiguration();
        },
        Qt::QueuedConnection);
}
} // namespace velmora::chat
