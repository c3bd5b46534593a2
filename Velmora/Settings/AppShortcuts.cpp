#include "Velmora/Settings/AppShortcuts.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Storage/SettingsKeys.h"

namespace velmora::settings {

using foundation::L;
using foundation::UserDefaults;

const QList<AppShortcutOption>& appShortcutOptions()
{
    static const QList<AppShortcutOption> options {
        { QStringLiteral("double_click_cmd"), QStringLiteral("command") },
        { QStringLiteral("double_click_option"), QStringLiteral("option") },
        { QStringLiteral("double_click_control"), QStringLiteral("control") },
        { QStringLiteral("customize"), QStringLiteral("custom") },
    };
    return options;
}

std::function<void()>& AppShortcuts::changeHook()
{
    static std::function<void()> hook;
    return hook;
}

AppShortcuts::AppShortcuts(QList<AppShortcutOption> options, QWidget* parent)
    : QComboBox(parent)
    , m_options(std::move(options))
{
    setAccessibleName(L(QStringLiteral("global_wakeup_hotkey")));
    for (const AppShortcutOption& option : m_options)
        addItem(L(option.name), option.id);
    showStored();
    connect(this, &QComboBox::activated, this, &AppShortcuts::picked);
    // Whoever writes the choice (this picker, another window, a hand-edited file read again), the
    // double tap follows it while the picker is shown.
    connect(&UserDefaults::standard(), &UserDefaults::valueChanged, this, [this](const QString& key) {
        if (key != QLatin1String(storage::kAppShortcutOptionKey))
            return;
        showStored();
        if (changeHook())
            changeHook()();
    });
}

void AppShortcuts::showStored()
{
    const QVariant stored
        = UserDefaults::standard().object(QString::fromLatin1(storage::kAppShortcutOptionKey));
    const QString id = stored.isValid() ? stored.toString() : QStringLiteral("option");
    const QSignalBlocker blocker(this);
    setCurrentIndex(findData(id));
}

void AppShortcuts::picked(int index)
{
    if (index < 0 || index >= m_options.size())
        return;
    const QString key = QString::fromLatin1(storage::kAppShortcutOptionKey);
    const QVariant before = UserDefaults::standard().object(key);
    if (before.isValid() && before.toString() == m_options[index].id)
        return;
    UserDefaults::standard().set(key, m_options[index].id);
}

} // namespace velmora::settings
