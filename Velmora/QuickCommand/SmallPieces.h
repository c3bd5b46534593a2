#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

class QKeyEvent;

namespace velmora::quickcommand {

// Small pieces of the quick command module that nothing uses yet.

// A holder of a shortcut's name.
class KeyboardShortcutManager {
public:
    QString shortcutKey;
};

// An empty holder.
class QuickOpen { };

// A view that draws a purple oval and notes every modifier key change ("flat changed").
class CustomView final : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// Watches the program's modifier key changes for a long press of Ctrl (the platform's Command): any
// change more than 0.5 s after Ctrl went down, with Ctrl still held, prints "Command key long pressed".
// The watch starts with viewDidLoad() and stays for the life of the object.
class ViewController final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void viewDidLoad();

    bool commandKeyDown() const { return m_commandKeyDown; }
    // In the key events' clock (milliseconds).
    quint64 commandKeyDownTimestamp() const { return m_commandKeyDownTimestamp; }

    // One modifier change: whether Ctrl is held after it, and when it happened.
    void flagsChanged(bool commandHeld, quint64 timestamp);

Q_SIGNALS:
    void commandKeyLongPressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool m_commandKeyDown = false;
    quint64 m_commandKeyDownTimestamp = 0;
};

} // namespace velmora::quickcommand
