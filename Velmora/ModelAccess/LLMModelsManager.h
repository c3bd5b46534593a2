#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QXmlStreamAttributes>

#include <optional>

namespace velmora::modelaccess {

struct Architecture {
    QString modality;
    QString tokenizer;
    QString instructType;
    bool operator==(const Architecture&) const = default;
};

// Prices per token in US dollars, as the shipped catalogue lists them.
struct Pricing {
    double prompt = 0;
    double completion = 0;
    double image = 0;
    double request = 0;
    bool operator==(const Pricing&) const = default;
};

struct TopProvider {
    qint64 contextLength = 0;
    qint64 maxCompletionTokens = 0;
    bool isModerated = false;
    bool operator==(const TopProvider&) const = default;
};

struct Model {
    QString name;
    QString description;
    qint64 contextLength = 0;
    std::optional<Architecture> architecture;
    std::optional<Pricing> pricing;
    std::optional<TopProvider> topProvider;
    bool operator==(const Model&) const = default;

    const QString& id() const { return name; }
};

struct ModelCategory {
    QString name;
    QString provider;
    QList<Model> models;
    bool operator==(const ModelCategory&) const = default;
};

// The model catalogue and provider list shipped with the program (Resources/models.xml and
// Resources/providers.xml), read once. Element by element: each element acts on whatever record
// is open when it is met, and each piece of text replaces the field it names.
class LLMModelsManager {
public:
    // The shipped catalogue, read on first use; main thread.
    static LLMModelsManager& shared();

    // Reads the two files (Qt resource paths or plain paths).
    LLMModelsManager(const QString& modelsPath, const QString& providersPath);

    const QList<ModelCategory>& modelCategories() const { return m_modelCategories; }
    const QStringList& providers() const { return m_providers; }

    // The parser's events.
    void didStartElement(const QString& name, const QXmlStreamAttributes& attributes);
    void didEndElement(const QString& name);
    void foundCharacters(const QString& text);

    // Feeds a document's events until its end or its first fault.
    void parse(const QByteArray& xml);

private:
    QList<ModelCategory> m_modelCategories;
    QStringList m_providers;
    std::optional<ModelCategory> m_currentCategory;
    std::optional<Model> m_currentModel;
    std::optional<QString> m_currentElement;
    std::optional<Architecture> m_currentArchitecture;
    std::optional<Pricing> m_currentPricing;
    std::optional<TopProvider> m_currentTopProvider;
};

} // namespace velmora::modelaccess
