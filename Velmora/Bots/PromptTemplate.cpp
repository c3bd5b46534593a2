/*
 * Turns the JSON bytes of a catalogue into categories of prompts, all or nothing. text() and
 * array() throw on a missing key or a wrong type, as the parser does on malformed JSON, and the
 * single catch in decodePromptCatalogue turns the exception into an empty optional and, if asked
 * for, a message.
 */
#include "Velmora/Bots/PromptTemplate.h"

#include <nlohmann/json.hpp>

namespace velmora::bots {

namespace {

QString text(const nlohmann::json& object, const char* key)
{
    return QString::fromStdString(object.at(key).get<std::string>());
}

const nlohmann::json& array(const nlohmann::json& object, const char* key)
{
    const auto& value = object.at(key);
    if (!value.is_array())
        throw std::runtime_error(std::string(key) + " is not an array");
    return value;
}

} // namespace

std::optional<QList<PromptCategory>> decodePromptCatalogue(const QByteArray& json, QString* error)
{
    try {
        const auto document = nlohmann::json::parse(json.begin(), json.end());
        if (!document.is_array())
            throw std::runtime_error("the top level is not an array");
        QList<PromptCategory> categories;
        for (const auto& entry : document) {
            PromptCategory category;
            category.title = text(entry, "title");
            for (const auto& item : array(entry, "prompts")) {
                PromptTemplate prompt;
                prompt.title = text(item, "title");
                // An absent desc and a null one both leave the field unset; a desc of another
                // type, such as a number, throws in get and fails the whole catalogue.
                if (const auto desc = item.find("desc"); desc != item.end() && !desc->is_null())
                    prompt.desc = QString::fromStdString(desc->get<std::string>());
                prompt.prompt = text(item, "prompt");
                category.prompts << prompt;
            }
            categories << category;
        }
        return categories;
    } catch (const std::exception& failure) {
        if (error)
            *error = QString::fromUtf8(failure.what());
        return std::nullopt;
    }
}

} // namespace velmora::bots
