#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace velmora::bots {

// A ready-made bot: its name, a one-line description, and the system prompt it is given.
struct PromptTemplate {
    QString title;
    std::optional<QString> desc;
    QString prompt;

    friend bool operator==(const PromptTemplate&, const PromptTemplate&) = default;
};

// A titled group of templates.
struct PromptCategory {
    QString title;
    QList<PromptTemplate> prompts;

    friend bool operator==(const PromptCategory&, const PromptCategory&) = default;
};

// Decodes a catalogue: an array of {"title", "prompts": [{"title", "desc"?, "prompt"}]}. A missing
// required key or a value of the wrong kind fails the whole file (none, with `error` set).
std::optional<QList<PromptCategory>> decodePromptCatalogue(const QByteArray& json, QString* error = nullptr);

} // namespace velmora::bots
