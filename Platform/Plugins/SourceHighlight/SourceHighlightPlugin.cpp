// Code highlighting: GNU source-highlight (and Boost.Regex with it), loaded with the first code block.
#include "Platform/Plugins/SourceHighlighter.h"

#include <srchilite/instances.h>
#include <srchilite/langmap.h>
#include <srchilite/sourcehighlight.h>

#include <memory>
#include <sstream>

namespace velmora::plugins {

class SourceHighlightPlugin final : public QObject, public SourceHighlighter {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VELMORA_SOURCE_HIGHLIGHTER_IID)
    Q_INTERFACES(velmora::plugins::SourceHighlighter)
public:
    std::optional<QString> languageFile(const QString& name, QString* error) override
    {
        try {
            // The library reports its failures by throwing. They are caught in here, so the caller
            // sees an empty optional and a message instead of an exception.
            return QString::fromStdString(
                srchilite::Instances::getLangMap()->getMappedFileName(name.toStdString()));
        } catch (const std::exception& e) {
            if (error)
                *error = QString::fromLocal8Bit(e.what());
            return std::nullopt;
        }
    }

    std::optional<QString> highlight(
        const QString& code, const QString& languageFile, QString* error) override
    {
        try {
            // Made with the first block: it reads its output definitions from disk.
            if (!m_engine) {
                // Configured as a local and moved into m_engine last: if loading the definitions
                // throws, m_engine stays null and the next call tries again.
                auto engine = std::make_unique<srchilite::SourceHighlight>("html.outlang");
                // Leaves out the document's header and footer, so that the result can be placed
                // inside other HTML.
                engine->setGenerateEntireDoc(false);
                engine->setGenerateVersion(false);
                engine->setTabSpaces(4);
                m_engine = std::move(engine);
            }
            // Text goes in as UTF-8 and the result is read back as UTF-8, so characters outside
            // ASCII survive the trip.
            std::istringstream in(code.toStdString());
            std::ostringstream out;
            // Writes to a local stream, so whatever was produced before an exception is dropped
            // with it.
            m_engine->highlight(in, out, languageFile.toStdString());
            return QString::fromStdString(out.str());
        } catch (const std::exception& e) {
            if (error)
                *error = QString::fromLocal8Bit(e.what());
            return std::nullopt;
        }
    }

private:
    // Null until the first successful setup, then reused for every language, since the language
    // file is passed with each call.
    std::unique_ptr<srchilite::SourceHighlight> m_engine;
};

} // namespace velmora::plugins

#include "SourceHighlightPlugin.moc"
