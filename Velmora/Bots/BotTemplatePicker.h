#pragma once

#include "Velmora/Bots/PromptTemplate.h"

#include <QWidget>

class QLineEdit;
class QListView;

namespace velmora::desktop {
class Scheduler;
}

namespace velmora::bots {

class PromptListModel;
class PromptStore;

// The sheet content that starts a new bot from the prompt library: a title bar with a search field
// above the list of templates. A click (or Return) on a row reports its template; the picker neither
// makes the bot nor closes itself.
class BotTemplatePicker final : public QWidget {
    Q_OBJECT
public:
    explicit BotTemplatePicker(int resetKey = 0, QWidget* parent = nullptr,
        desktop::Scheduler* scheduler = nullptr, const QString& folder = QString());

    PromptStore& store() const { return *m_store; }
    QLineEdit* searchField() const { return m_search; }
    QListView* list() const { return m_list; }

    int resetKey() const { return m_resetKey; }
    // A new key starts the content afresh (scroll position, field focus); the store and its search
    // text stay.
    void setResetKey(int key);

    QSize sizeHint() const override;

Q_SIGNALS:
    void picked(const velmora::bots::PromptTemplate& prompt);

private:
    PromptStore* m_store = nullptr;
    PromptListModel* m_model = nullptr;
    QLineEdit* m_search = nullptr;
    QListView* m_list = nullptr;
    int m_resetKey = 0;
};

} // namespace velmora::bots
