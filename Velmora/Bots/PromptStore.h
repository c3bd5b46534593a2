#pragma once

#include "Velmora/Bots/PromptTemplate.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace velmora::desktop {
class Scheduler;
}

namespace velmora::bots {

// The prompt library of one template picker: the catalogue in the user's language, loaded once, and
// the templates the picker lists, filtered by the search text 0.3 s after it last changed. Main thread.
class PromptStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(int selected READ selected WRITE setSelected NOTIFY selectedChanged)
public:
    static inline const QString kResourceFolder = QStringLiteral(":/velmora/prompts");

    // Loads "prompts_zh" when the preferred localization is Chinese, else "prompts", from `folder`.
    // A catalogue that cannot be loaded leaves the store empty. Timers go through `scheduler` (the
    // shared desktop's by default).
    explicit PromptStore(
        desktop::Scheduler* scheduler = nullptr, QString folder = kResourceFolder, QObject* parent = nullptr);
    ~PromptStore() override;

    // "prompts_zh" for a language that starts with "zh" in any case, else "prompts".
    static QString resourceNameFor(const QString& language);
    // The catalogue `name`.json of `folder`; none with `error` set when it is missing or malformed.
    static std::optional<QList<PromptCategory>> loadPrompts(
        const QString& folder, const QString& name, QString* error = nullptr);

    const QList<PromptCategory>& prompts() const { return m_prompts; }
    const QList<PromptTemplate>& filteredPrompts() const { return m_filteredPrompts; }

    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    // 0: every category; k: the k-th category of prompts().
    int selected() const { return m_selected; }
    void setSelected(int selected);

    // Filters the catalogue and publishes the result: the templates of `category` (every category when
    // empty) whose prompt or title contains `keyword` ignoring case, the first of each title only.
    void search(const QString& keyword, const QString& category);

Q_SIGNALS:
    void searchTextChanged();
    void selectedChanged();
    void filteredPromptsChanged();

private:
    void scheduleSearch();
    void applyFilter(const QString& keyword, const QString& category);

    desktop::Scheduler& m_scheduler;
    QList<PromptCategory> m_prompts;
    QList<PromptTemplate> m_filteredPrompts;
    QString m_searchText;
    int m_selected = 0;
    quint64 m_debounce = 0;
};

} // namespace velmora::bots
