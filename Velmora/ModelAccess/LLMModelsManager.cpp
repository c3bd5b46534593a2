/*
 * Streams two XML documents through one event parser and builds the model categories and the
 * provider list from them. A start tag opens a record, text fills fields of the records that are
 * open, and an end tag closes a record and hands it to its parent: details to the model, the model
 * to the category, the category to the finished list. The open records live in the m_current
 * members, so events must arrive in document order. A file that cannot be opened is logged, and
 * the other one is still read.
 */
#include "Velmora/ModelAccess/LLMModelsManager.h"

#include "Platform/Foundation/Log.h"

#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>

namespace velmora::modelaccess {

namespace {

const QString kTopProviderElement = QStringLiteral("top_provider");

// Takes digits with an optional sign. "128000" gives 128000; "128k" and "1.5" fail the pattern,
// and 99999999999999999999 passes it but overflows the conversion, so all three give nullopt.
std::optional<qint64> decimalInteger(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// Text that is no number counts as 0, which callers cannot tell from a listed price of 0. The
// conversion expects a decimal point whatever the user's locale.
double priceValue(const QString& text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? value : 0;
}

// nullopt means the file did not open; an empty file gives an empty array, which parses to nothing
// and is not logged.
std::optional<QByteArray> readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace

LLMModelsManager& LLMModelsManager::shared()
{
    static LLMModelsManager manager(
        QStringLiteral(":/velmora/models.xml"), QStringLiteral(":/velmora/providers.xml"));
    return manager;
}

LLMModelsManager::LLMModelsManager(const QString& modelsPath, const QString& providersPath)
{
    if (const auto models = readAll(modelsPath))
        parse(*models);
    else
        foundation::diag(QStringLiteral("无法加载XML文件"));
    if (const auto providers = readAll(providersPath))
        parse(*providers);
    else
        foundation::diag(QStringLiteral("无法加载providers.xml文件"));
}

void LLMModelsManager::parse(const QByteArray& xml)
{
    QXmlStreamReader reader(xml);
    // atEnd also turns true once the reader has raised an error, which is what ends the loop on
    // malformed input.
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            didStartElement(reader.name().toString(), reader.attributes());
            break;
        case QXmlStreamReader::EndElement:
            didEndElement(reader.name().toString());
            break;
        case QXmlStreamReader::Characters:
            foundCharacters(reader.text().toString());
            break;
        default:
            break;
        }
    }
    // A malformed document simply ends at its fault: what was complete before it stays.
}

void LLMModelsManager::didStartElement(const QString& name, const QXmlStreamAttributes& attributes)
{
    // The end tag does not clear this, so the indentation between two tags arrives under the name
    // of the element opened last. foundCharacters drops blank text, which keeps that indentation
    // from overwriting a field.
    m_currentElement = name;
    if (name == QLatin1String("category")) {
        // A category lacking either attribute opens no record; its models then find no open
        // category at their end tag and are discarded.
        if (attributes.hasAttribute(QStringLiteral("name"))
            && attributes.hasAttribute(QStringLiteral("provider"))) {
            m_currentCategory = ModelCategory { attributes.value(QStringLiteral("name")).toString(),
                attributes.value(QStringLiteral("provider")).toString(), {} };
        }
    } else if (name == QLatin1String("model")) {
        m_currentModel = Model {};
    } else if (name == QLatin1String("architecture")) {
        m_currentArchitecture = Architecture {};
    } else if (name == QLatin1String("pricing")) {
        m_currentPricing = Pricing {};
    } else if (name == kTopProviderElement) {
        m_currentTopProvider = TopProvider {};
    }
}

void LLMModelsManager::didEndElement(const QString& name)
{
    if (name == QLatin1String("category")) {
        if (m_currentCategory) {
            m_modelCategories.append(std::move(*m_currentCategory));
            m_currentCategory.reset();
        }
    } else if (name == QLatin1String("model")) {
        // The model is reset even when no category takes it, so it cannot leak into a later one.
        if (m_currentModel && m_currentCategory)
            m_currentCategory->models.append(std::move(*m_currentModel));
        m_currentModel.reset();
    } else if (name == QLatin1String("architecture")) {
        // An element without children still hands over a record of default values, so the model's
        // optional stays empty only when the element did not occur. Pricing and the top provider
        // work the same way.
        if (m_currentModel)
            m_currentModel->architecture = m_currentArchitecture;
        m_currentArchitecture.reset();
    } else if (name == QLatin1String("pricing")) {
        if (m_currentModel)
            m_currentModel->pricing = m_currentPricing;
        m_currentPricing.reset();
    } else if (name == kTopProviderElement) {
        if (m_currentModel)
            m_currentModel->topProvider = m_currentTopProvider;
        m_currentTopProvider.reset();
    }
}

void LLMModelsManager::foundCharacters(const QString& rawText)
{
    const QString text = rawText.trimmed();
    if (text.isEmpty() || !m_currentElement)
        return;
    const QString& element = *m_currentElement;

    if (element == QLatin1String("name")) {
        if (m_currentModel)
            m_currentModel->name = text;
    } else if (element == QLatin1String("description")) {
        if (m_currentModel)
            m_currentModel->description = text;
    } else if (element == QLatin1String("context_length")) {
        // Inside the top provider element the model is open too, so the value lands in both
        // records: 128000 given for the model and then 64000 for its top provider leaves 64000 in
        // each. Unreadable text changes neither.
        if (const auto value = decimalInteger(text)) {
            if (m_currentModel)
                m_currentModel->contextLength = *value;
            if (m_currentTopProvider)
                m_currentTopProvider->contextLength = *value;
        }
    } else if (element == QLatin1String("modality")) {
        if (m_currentArchitecture)
            m_currentArchitecture->modality = text;
    } else if (element == QLatin1String("tokenizer")) {
        if (m_currentArchitecture)
            m_currentArchitecture->tokenizer = text;
    } else if (element == QLatin1String("instruct_type")) {
        if (m_currentArchitecture)
            m_currentArchitecture->instructType = text;
    } else if (element == QLatin1String("prompt")) {
        if (m_currentPricing)
            m_currentPricing->prompt = priceValue(text);
    } else if (element == QLatin1String("completion")) {
        if (m_currentPricing)
            m_currentPricing->completion = priceValue(text);
    } else if (element == QLatin1String("image")) {
        if (m_currentPricing)
            m_currentPricing->image = priceValue(text);
    } else if (element == QLatin1String("request")) {
        if (m_currentPricing)
            m_currentPricing->request = priceValue(text);
    } else if (element == QLatin1String("max_completion_tokens")) {
        // Unlike a context length, unreadable text here writes 0 instead of keeping the earlier
        // value.
        if (m_currentTopProvider)
            m_currentTopProvider->maxCompletionTokens = decimalInteger(text).value_or(0);
    } else if (element == QLatin1String("is_moderated")) {
        // "true" in any letter case counts as true, and any other text as false.
        if (m_currentTopProvider)
            m_currentTopProvider->isModerated = text.toLower() == QLatin1String("true");
    } else if (element == QLatin1String("provider")) {
        // Needs no open record; names are kept in document order, duplicates included.
        m_providers.append(text);
    }
}

} // namespace velmora::modelaccess
