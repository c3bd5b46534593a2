#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;

namespace velmora::widgets {

// A one-line search field with a magnifying glass on a light grey rounded background. Its prompt
// reads "Search" from the string tables while the text is empty.
class SearchBar final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
public:
    explicit SearchBar(QWidget* parent = nullptr);

    QString text() const;
    // Setting the text the field already shows changes nothing (no signal, selection kept).
    void setText(const QString& text);

    QLineEdit* lineEdit() const { return m_edit; }

Q_SIGNALS:
    void textChanged(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateIcon();

    QLabel* m_icon = nullptr;
    QLineEdit* m_edit = nullptr;
};

} // namespace velmora::widgets
