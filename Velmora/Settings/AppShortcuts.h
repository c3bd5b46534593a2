#pragma once

#include <QComboBox>
#include <QList>
#include <QString>

#include <functional>

namespace velmora::settings {

// One row of the wake-up picker: the localization key of its text and the value it stores.
struct AppShortcutOption {
    QString name;
    QString id;
    bool operator==(const AppShortcutOption&) const = default;
};

// The rows this platform offers. The Fn key never reaches X11 clients, so it has none; a stored
// "function" (or any value without a row) selects no row and leaves the double tap off.
const QList<AppShortcutOption>& appShortcutOptions();

// The wake-up key picker: the modifier whose double tap brings the program forward, or "customize" for
// none (the quick-ask hot key does it then). A pick stores its id under "appShortcutOption"; every
// change of that key, a pick or not, runs the change hook at once.
class AppShortcuts : public QComboBox {
    Q_OBJECT
public:
    explicit AppShortcuts(QList<AppShortcutOption> options = appShortcutOptions(), QWidget* parent = nullptr);

    // Set once at start-up by the application: applies the stored choice to the running double-tap
    // monitor.
    static std::function<void()>& changeHook();

    const QList<AppShortcutOption>& options() const { return m_options; }

private:
    void picked(int index);
    void showStored();

    QList<AppShortcutOption> m_options;
};

} // namespace velmora::settings
