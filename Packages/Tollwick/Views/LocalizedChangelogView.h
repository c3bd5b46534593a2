#pragma once

#include "Packages/Tollwick/Release.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;

namespace velmora::widgets {
class MarkdownView;
}

namespace velmora::tollwick {

class Tollwick;

// The changelog of one release in the user's language, or "No Changelog Available" until a text
// that is not blank arrives. Loads when shown and again when the languages or the version change.
class LocalizedChangelogView : public QWidget {
    Q_OBJECT
public:
    LocalizedChangelogView(Tollwick& updater, QWidget* parent = nullptr);

    void setRelease(const std::optional<Release>& release);
    // Loads again when the key (languages and version) changed since the last load.
    void refresh();
    QString shownText() const;
    bool showsPlaceholder() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString key() const;
    void load();
    void display(const QString& text);

    QPointer<Tollwick> m_updater;
    std::optional<Release> m_release;
    QString m_loadedKey;
    quint64 m_generation = 0;
    QLabel* m_placeholder;
    widgets::MarkdownView* m_text;
};

} // namespace velmora::tollwick
