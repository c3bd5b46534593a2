#pragma once

#include "VelmoraServiceKit/AvailableModels.h"
#include "VelmoraServiceKit/JsonCoding.h"

#include <QHashFunctions>
#include <QString>

#include <optional>

namespace velmora::modelaccess {

// One model of the account source's catalogue, as the pickers show it. Identity: id.
struct RemoteModelItem {
    QString id;
    QString slug;
    QString name;
    QString provider;
    std::optional<QString> description;
    std::optional<bool> recommended;
    std::optional<qint64> contextTokens;
    bool supportsImage = false;
    bool supportsTools = false;
    bool supportsReasoning = false;
    bool supportsWeb = false;
    bool thinking = false;
    std::optional<qint64> pricePromptPerM;
    std::optional<qint64> priceCompletionPerM;
    std::optional<qint64> scoreSpeed;
    std::optional<qint64> scoreIntelligence;
    // Whether the account must sign in before using the model. The catalogue sets it from its
    // signed-in flag; it is not part of the cache file.
    bool needsSignIn = false;
    bool operator==(const RemoteModelItem&) const = default;

    static RemoteModelItem from(const servicekit::ModelInfo& info);

    // The cache file's form: the field names as keys, absent optionals left out; every
    // non-optional key is required when decoding (a DecodingError otherwise).
    servicekit::json::OrderedJson toJson() const;
    static RemoteModelItem fromJson(const servicekit::json::Json& value, const QString& path);
};

size_t qHash(const RemoteModelItem& item, size_t seed = 0);

} // namespace velmora::modelaccess
