#include "Velmora/Storage/ConversationViewModel.h"

#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ModelSelectionManager.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/Storage/SettingsKeys.h"

namespace velmora::storage {

namespace {

// The model every bot falls back to when neither the bot nor the settings name one.
const QString kFallbackModel = QStringLiteral("velmora-1-mini");

} // namespace

// The first provider that lists the model, walked in the catalogue's own provider order (the
// server's), not in the order of the map's keys. Providers that have models but are missing from that order
// come after it, by name.
std::optional<CatalogueMatch> findInCatalogue(
    const modelaccess::ModelSelectionManager& manager, const QString& model)
{
    const auto& modelsByProvider = manager.modelsByProvider();
    QStringList order = manager.providers();
    QStringList unlisted;
    for (auto it = modelsByProvider.begin(); it != modelsByProvider.end(); ++it) {
        if (!order.contains(it.key()))
            unlisted << it.key();
    }
    unlisted.sort();
    order << unlisted;
    for (const QString& provider : std::as_const(order)) {
        const auto found = modelsByProvider.constFind(provider);
        if (found == modelsByProvider.constEnd())
            continue;
        for (const auto& item : found.value()) {
            if (item.slug == model)
                return CatalogueMatch { provider, item.contextTokens };
        }
    }
    return std::nullopt;
}

bool followsDefaultModel(const GPTConversation& bot)
{
    return bot.modelSource_().value_or(QStringLiteral("default")) == QLatin1String("default");
}

DefaultModelInstance defaultModelInstance()
{
    return defaultModelInstance(modelaccess::ProviderStore::shared().providers());
}

DefaultModelInstance defaultModelInstance(const QList<modelaccess::CustomModelInstance>& instances)
{
    DefaultModelInstance result;
    if (Defaults::defaultSource().get() != QLatin1String("provider"))
        return result;
    const QString id = Defaults::selectedProviderInstanceId().get();
    for (const auto& instance : instances) {
        if (!id.isEmpty() && instance.id == id) {
            result.instance = instance;
            return result;
        }
    }
    result.missing = true;
    return result;
}

QString defaultAccountModelId()
{
    const QString model = Defaults::selectedModelId().get();
    return model.isEmpty() ? kFallbackModel : model;
}

QString accountModelId(const GPTConversation& bot)
{
    const QString model = bot.modelId_().value_or(QString());
    return model.isEmpty() ? defaultAccountModelId() : model;
}

ModelInUse modelInUse(const GPTConversation& bot)
{
    if (bot.modelSource_() == QLatin1String("instance"))
        return { ModelInUse::Kind::instance, bot.modelInstanceId_().value_or(QString()) };
    if (followsDefaultModel(bot)) {
        const DefaultModelInstance chosen = defaultModelInstance();
        if (chosen.instance)
            return { ModelInUse::Kind::instance, chosen.instance->id };
        if (chosen.missing)
            return {};
    }
    return { ModelInUse::Kind::account, accountModelId(bot) };
}

std::shared_ptr<modelaccess::ChatGPTAPI> makeChatAPI(const GPTConversation& bot)
{
    constexpr double kTemperature = 0.5;
    const QString modelId = bot.modelId_().value_or(QString());
    const qint64 settingMaxToken = Defaults::maxToken().get();
    const QString source = bot.modelSource_().value_or(QStringLiteral("default"));
    const QString systemPrompt = bot.prompt_().value_or(QString());
    const bool withContext = bot.withContext_();

    auto instanceClient = [&](const modelaccess::CustomModelInstance& instance) {
        const QString provider
            = instance.provider == QLatin1String("compatible") ? QStringLiteral("openai") : instance.provider;
        const qint64 maxToken = instance.contextLength && *instance.contextLength >= 1
            ? *instance.contextLength
            : settingMaxToken;
        // The key as far as it is known without waiting for the keychain; the client reads it at its
        // send otherwise, off the main thread.
        auto client = modelaccess::ChatGPTAPI::create(
            modelaccess::ProviderStore::shared().cachedToken(instance.id).token.value_or(QString()),
            instance.modelId, systemPrompt, kTemperature, maxToken, withContext, provider, instance.baseURL,
            false);
        client->tokenInstanceId = instance.id;
        return client;
    };

    // The bot's endpoint is gone. Falling back to the account gateway would send the chat, with the
    // account's token, to a service the user did not pick for this bot: refuse to send instead.
    auto refusedClient = [&](modelaccess::ChatRequestError::Kind why, const QString& detail) {
        auto refused = modelaccess::ChatGPTAPI::create(QString(), modelId, systemPrompt, kTemperature,
            settingMaxToken, withContext, QStringLiteral("openai"), QString(), false);
        refused->refusal = modelaccess::ChatRequestError(why, detail);
        return refused;
    };

    if (source == QLatin1String("instance")) {
        const QString instanceId = bot.modelInstanceId_().value_or(QString());
        for (const auto& instance : modelaccess::ProviderStore::shared().providers()) {
            if (instance.id == instanceId)
                return instanceClient(instance);
        }
        return refusedClient(modelaccess::ChatRequestError::Kind::MissingInstance, instanceId);
    }
    if (followsDefaultModel(bot)) {
        const auto chosen = defaultModelInstance();
        if (chosen.instance)
            return instanceClient(*chosen.instance);
        if (chosen.missing) {
            return refusedClient(modelaccess::ChatRequestError::Kind::NoDefaultModel,
                Defaults::selectedProviderInstanceId().get());
        }
    }

    const QString model = accountModelId(bot);

    QString provider;
    qint64 maxToken = settingMaxToken;
    if (const auto match = findInCatalogue(modelaccess::ModelSelectionManager::shared(), model)) {
        provider = match->provider;
        if (match->contextTokens && *match->contextTokens >= 1)
            maxToken = *match->contextTokens;
    } else {
        provider = Defaults::selectedProvider().get();
        if (provider.isEmpty())
            provider = QStringLiteral("openai");
    }
    return modelaccess::ChatGPTAPI::create(
        QString(), model, systemPrompt, kTemperature, maxToken, withContext, provider, QString(), true);
}

} // namespace velmora::storage
