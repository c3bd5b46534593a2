/*
 * Loads a prompt catalogue once and publishes filtered, title-unique lists from it. Typing
 * restarts a timer; when it fires, the selection returns to all categories and the text is
 * searched. Choosing a category filters at once, without the text. Both paths end in
 * applyFilter(), which replaces the list and signals it even when the result is the same.
 */
#include "Velmora/Bots/PromptStore.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Desktop/Scheduler.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"

#include <QFile>
#include <QSet>

namespace velmora::bots {

using namespace std::chrono_literals;

PromptStore::PromptStore(desktop::Scheduler* scheduler, QString folder, QObject* parent)
    : QObject(parent)
    , m_scheduler(scheduler ? *scheduler : desktop::Desktop::shared().scheduler())
{
    const QString name = resourceNameFor(foundation::Localizer::shared().preferredLocalization());
    QString error;
    if (auto catalogue = loadPrompts(folder, name, &error)) {
        m_prompts = std::move(*catalogue);
        for (const PromptCategory& category : std::as_const(m_prompts))
            m_filteredPrompts += category.prompts;
    } else {
        foundation::diag(error);
    }
    // The current selection is applied at once and the current search text after the pause, as for
    // every later change.
    search(QString(), QString());
    scheduleSearch();
}

PromptStore::~PromptStore()
{
    // Drops a search that is still waiting, so its callback does not run for a destroyed store.
    m_scheduler.cancel(m_debounce);
}

QString PromptStore::resourceNameFor(const QString& language)
{
    return language.toLower().startsWith(QStringLiteral("zh")) ? QStringLiteral("prompts_zh")
                                                               : QStringLiteral("prompts");
}

std::optional<QList<PromptCategory>> PromptStore::loadPrompts(
    const QString& folder, const QString& name, QString* error)
{
    const QString path = folder + u'/' + name + QStringLiteral(".json");
    QFile file(path);
    // Checked apart from opening, so a missing file reports a fixed message while other failures
    // carry Qt's own error text.
    if (!file.exists()) {
        foundation::diag(QStringLiteral("Prompt file not found: ") + name + QStringLiteral(".json"));
        if (error)
            *error = QStringLiteral("File not found");
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        const QString message = QStringLiteral("parse error ") + file.errorString();
        foundation::diag(message);
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    QString decodeError;
    auto catalogue = decodePromptCatalogue(file.readAll(), &decodeError);
    if (!catalogue) {
        foundation::diag(QStringLiteral("parse error ") + decodeError);
        if (error)
            *error = decodeError;
    }
    return catalogue;
}

void PromptStore::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    Q_EMIT searchTextChanged();
    scheduleSearch();
}

void PromptStore::scheduleSearch()
{
    // Each change restarts the wait: edits at 0, 100 and 200 ms lead to one search at about 500
    // ms.
    m_scheduler.cancel(m_debounce);
    m_debounce = m_scheduler.after(300ms, this, [this] {
        // The timer has fired, so its id is forgotten before anything below can schedule or
        // cancel.
        m_debounce = 0;
        // A search always runs over every category: the selection goes back to all first.
        setSelected(0);
        // Must follow setSelected(), which itself publishes the unfiltered list; in the other
        // order that list would replace the search result. Listeners therefore get
        // filteredPromptsChanged twice for one search.
        search(m_searchText, QString());
    });
}

void PromptStore::setSelected(int selected)
{
    // With 5 categories, 9 becomes 5 and -2 becomes 0; with an empty catalogue everything becomes
    // 0, so the index below stays in range.
    m_selected = std::clamp(selected, 0, int(m_prompts.size()));
    Q_EMIT selectedChanged();
    const QString category = m_selected == 0 ? QString() : m_prompts.at(m_selected - 1).title;
    // The empty keyword means a category is listed in full whatever the search field holds;
    // m_searchText itself is left as it is.
    search(QString(), category);
}

void PromptStore::search(const QString& keyword, const QString& category)
{
    foundation::diag(QStringLiteral("search for keyword ") + foundation::contentForLog(keyword));
    applyFilter(keyword, category);
}

void PromptStore::applyFilter(const QString& keyword, const QString& category)
{
    const QString needle = keyword.toLower();
    QList<PromptTemplate> result;
    QSet<QString> titles;
    for (const PromptCategory& group : std::as_const(m_prompts)) {
        // Categories are matched by title, so two with the same title are both listed.
        if (!category.isEmpty() && group.title != category)
            continue;
        for (const PromptTemplate& prompt : group.prompts) {
            if (!needle.isEmpty() && !prompt.prompt.toLower().contains(needle)
                && !prompt.title.toLower().contains(needle))
                continue;
            // Titles are compared exactly and only among templates that passed the keyword. If two
            // share a title and only the second one's prompt contains the keyword, the second is
            // listed.
            if (titles.contains(prompt.title))
                continue;
            titles.insert(prompt.title);
            result << prompt;
        }
    }
    m_filteredPrompts = result;
    Q_EMIT filteredPromptsChanged();
}

} // namespace velmora::bots
