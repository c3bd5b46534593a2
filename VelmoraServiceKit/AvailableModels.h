#pragma once

#include "VelmoraServiceKit/JsonCoding.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::servicekit {

// How the server resolves the catalogue: the "mode" query item.
enum class Mode { Effective, Exact };
QString rawValue(Mode mode);
// Any other text is no mode.
std::optional<Mode> modeFromRaw(const QString& raw);

struct ContextInfo {
    std::optional<qint64> tokens;
    std::optional<qint64> words;
    std::optional<qint64> pages;
    bool operator==(const ContextInfo&) const = default;
};

struct Modalities {
    std::optional<QStringList> input;
    std::optional<QStringList> output;
    bool operator==(const Modalities&) const = default;
};

struct Features {
    std::optional<bool> webSearch; // wire key "web_search"
    std::optional<bool> tools;
    std::optional<bool> reasoning;
    bool operator==(const Features&) const = default;
};

// Price of one million tokens, in the server's unit.
struct Pricing {
    std::optional<qint64> prompt;
    std::optional<qint64> completion;
    bool operator==(const Pricing&) const = default;
};

struct Scores {
    std::optional<qint64> speed;
    std::optional<qint64> intelligence;
    bool operator==(const Scores&) const = default;
};

struct ModelInfo {
    QString id;
    QString name;
    std::optional<QString> description;
    QString provider;
    QString slug;
    std::optional<bool> recommended;
    std::optional<ContextInfo> context;
    std::optional<Modalities> modalities;
    std::optional<Features> features;
    std::optional<QStringList> supportedParameters;
    std::optional<Pricing> pricingPerMillion;
    std::optional<bool> thinking;
    std::optional<Scores> scores;
    bool operator==(const ModelInfo&) const = default;
};

struct AvailableModelsData {
    QStringList providers;
    QList<ModelInfo> models;
    bool operator==(const AvailableModelsData&) const = default;
};

struct AvailableModelsResponse {
    bool success = false;
    AvailableModelsData data;
    bool operator==(const AvailableModelsResponse&) const = default;

    // Strict decoding: a required member missing, null or mistyped anywhere fails the whole
    // answer with a DecodingError; unknown members are ignored.
    static AvailableModelsResponse decode(const QByteArray& json);
    QByteArray encode() const;
};

ModelInfo decodeModelInfo(const json::Json& value, const QString& path);
json::OrderedJson encodeModelInfo(const ModelInfo& model);

} // namespace velmora::servicekit
