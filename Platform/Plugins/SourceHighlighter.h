#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace velmora::plugins {

// GNU source-highlight (in the plugin kSourceHighlighterPlugin). Its language map and its highlighter
// keep state of their own: a caller runs one languageFile() and one highlight() at a time.
class SourceHighlighter {
public:
    virtual ~SourceHighlighter() = default;

    // The language file that source-highlight's language map gives for `name` ("cpp.lang"), empty when
    // it gives none; none, with `error` set, when the map cannot be read.
    virtual std::optional<QString> languageFile(const QString& name, QString* error) = 0;
    // `code` as HTML in the language of `languageFile` (source-highlight's own fragment, wrapped in
    // <pre><tt>); none, with `error` set, when highlighting failed.
    virtual std::optional<QString> highlight(const QString& code, const QString& languageFile, QString* error)
        = 0;
};

inline constexpr char kSourceHighlighterPlugin[] = "velmora-sourcehighlight";

} // namespace velmora::plugins

#define VELMORA_SOURCE_HIGHLIGHTER_IID "app.velmora.SourceHighlighter/1"
Q_DECLARE_INTERFACE(velmora::plugins::SourceHighlighter, VELMORA_SOURCE_HIGHLIGHTER_IID)
