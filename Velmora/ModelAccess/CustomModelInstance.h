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

    bool operator==(const CustomModelInstance&) const = default;

    static QString newId();
};

// The stored form: a JSON array of objects with "id", "name", "modelId", "baseURL", "provider" (all
// required texts) and "contextLength" (an integer, left out when absent; missing or null reads as
// absent). Other members are ignored.
namespace customInstances {
QByteArray encode(const QList<CustomModelInstance>& instances);
// nullopt when the data is not such an array or any element does not read.
std::optional<QList<CustomModelInstance>> decode(const QByteArray& data);
} // namespace customInstances

} // namespace velmora::modelaccess

Q_DECLARE_METATYPE(velmora::modelaccess::CustomModelInstance)
