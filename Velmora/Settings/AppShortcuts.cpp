#include "Velmora/Settings/AppShortcuts.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Velmora/Storage/SettingsKeys.h"

#include <QAccessibleWidget>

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

namespace {

// On Linux Qt names a combo box by the row it shows ("Double-tap Alt") and drops the name it was
// given, so a screen reader announced the choice and never what is being chosen. This one is named
// by its label and gives the row as its value.
class AppShortcutsAccessible final : public QAccessibleWidget {
public:
    explicit AppShortcutsAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::ComboBox)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return static_cast<QComboBox*>(widget())->currentText();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        return QStringList(showMenuAction()) + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override
    {
        if (action == showMenuAction())
            static_cast<QComboBox*>(widget())->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface* appShortcutsAccessible(const QString& className, QObject* object)
{
    if (className != QLatin1String(AppShortcuts::staticMetaObject.className()) || !object
        || !object->isWidgetType())
        return nullptr;
    return new AppShortcutsAccessible(static_cast<QWidget*>(object));
}

} // namespace

std::function<void()>& AppShortcuts::changeHook()
{
    static std::function<void()> hook;
    return hook;
}

AppShortcuts::AppShortcuts(QList<AppShortcutOption> options, QWidget* parent)
    : QComboBox(parent)
    , m_options(std::move(options))
{
    static const bool accessibleByLabel = [] {
        QAccessible::installFactory(&appShortcutsAccessible);
        return true;
    }();
    Q_UNUSED(accessibleByLabel);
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
