#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

namespace velmora::modelaccess {

// A model endpoint the user configured. Its token is kept apart, in the keychain, under `id`.
struct CustomModelInstance {
    // A new random UUID in upper-case text; an instance keeps it for life.
    QString id;
    QString name;
    QString modelId;
    // Base URL of the OpenAI-compatible endpoint; may be empty.
    QString baseURL;
    // The API format: "openai" for everything this program creates or edits.
    QString provider = QStringLiteral("openai");
    std::optional<qint64> contextLength;
    // Whether a token of the instance is in the keychain (never the token itself): false for one known
    // to have none, which then needs no keyring to be used or deleted; absent where it is not known
    // (records of earlier versions), and the keychain is asked. Kept by ProviderStore as it stores and
    // removes tokens, so it is no field the user edits, and no part of an instance's equality.
    std::optional<bool> tokenStored = std::nullopt;

    // The six fields the user configures.
    bool operator==(const CustomModelInstance& other) const
    {
        return id == other.id && name == other.name && modelId == other.modelId && baseURL == other.baseURL
            && provider == other.provider && contextLength == other.contextLength;
    }

    static QString newId();
};

// The stored form: a JSON array of objects with "id", "name", "modelId", "baseURL", "provider" (all
// required texts), "contextLength" (an integer, left out when absent; missing or null reads as
// absent) and "tokenStored" (a boolean, left out when absent; missing, null or another kind reads as
// absent). Other members are ignored.
namespace customInstances {
QByteArray encode(const QList<CustomModelInstance>& instances);
// nullopt when the data is not such an array or any element does not read.
std::optional<QList<CustomModelInstance>> decode(const QByteArray& data);
} // namespace customInstances

} // namespace velmora::modelaccess

Q_DECLARE_METATYPE(velmora::modelaccess::CustomModelInstance)
