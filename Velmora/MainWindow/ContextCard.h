#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QToolButton;

namespace velmora::mainwindow {

// The text a session was started with (selected in another application) and where it came from: one
// line while collapsed, up to a few lines with a scroll bar when expanded, with a copy button.
class ContextCard final : public QWidget {
    Q_OBJECT
public:
    explicit ContextCard(QWidget* parent = nullptr);

    // The chat's context: the snippet (possibly with a source marker), the source application's name
    // and desktop entry id as the chat knows them.
    void setContext(const QString& snippet, const std::optional<QString>& sourceName,
        const std::optional<QString>& sourceEntryId);

    bool isCollapsed() const { return m_collapsed; }
    void setCollapsed(bool collapsed);
    // What the card shows and copies.
    QString contextText() const { return m_text; }
    QString sourceName() const;

    QToolButton* copyButton() const { return m_copy; }
    QToolButton* collapseButton() const { return m_collapse; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateLine();

    QString m_text;
    bool m_collapsed = true;
    QLabel* m_icon;
    QLabel* m_name;
    QToolButton* m_copy;
    QToolButton* m_collapse;
    QLabel* m_line;
    QPlainTextEdit* m_full;
};

} // namespace velmora::mainwindow
