#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QToolButton;

namespace velmora::mainwindow {

// The estimate of the tokens in use, under the context card; a warning when the next request would
// not fit the model's budget.
class UsageHintRow final : public QWidget {
    Q_OBJECT
public:
    explicit UsageHintRow(QWidget* parent = nullptr);
    void setHint(const QString& hint, bool warning = false);
    QString hint() const;
    bool isWarning() const { return m_warning; }

private:
    QLabel* m_icon;
    QLabel* m_text;
    bool m_warning = false;
};

// A coloured strip across the chat: white text on blue (what the bot's model configuration lacks,
// with a button to the provider settings), on red (the chat's last error, with its actions) or on
// orange (a notice about the exchange just sent, with a close button).
class ChatBanner final : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Configuration, Error, Notice };
    ChatBanner(Kind kind, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;
    // Configuration banner: its button opens the settings window on the providers tab.
    QPushButton* settingsButton() const { return m_settings; }
    // Error banner: the action buttons, hidden when their title is none.
    void setActions(const std::optional<QString>& primaryTitle, const std::optional<QString>& secondaryTitle);

    QPushButton* primaryButton() const { return m_primary; }
    QPushButton* secondaryButton() const { return m_secondary; }
    QToolButton* closeButton() const { return m_close; }

Q_SIGNALS:
    void primaryClicked();
    void secondaryClicked();
    void closeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind m_kind;
    QLabel* m_icon;
    QLabel* m_text;
    QPushButton* m_primary = nullptr;
    QPushButton* m_secondary = nullptr;
    QToolButton* m_close = nullptr;
    QPushButton* m_settings = nullptr;
};

} // namespace velmora::mainwindow
