#include "Velmora/Settings/SettingsWindow.h"

#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Widgets/FocusRing.h"
#include "Platform/Widgets/IconSet.h"
#include "Platform/Widgets/ScreenFit.h"
#include "Velmora/Settings/AccountSettingsView.h"
#include "Velmora/Settings/ProvidersSettingsView.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QScrollArea>
#include <QShowEvent>
#include <QSplitter>

#include <memory>

namespace velmora::settings {

using foundation::L;
using foundation::UserDefaults;

namespace {

// The window must go while the application object still exists: on quit, and never from the static
// destructors after it (a widget cannot be destroyed without its application).
struct SharedWindow {
    std::unique_ptr<SettingsWindow> window;
    ~SharedWindow()
    {
        if (!QCoreApplication::instance())
            (void)window.release();
    }
};

std::unique_ptr<SettingsWindow>& sharedWindow()
{
    static SharedWindow holder;
    return holder.window;
}

SettingsWindow::PageFactory& sharedFactory()
{
    static SettingsWindow::PageFactory factory;
    return factory;
}

QWidget* makeStandardPage(SettingsTab tab)
{
    if (tab == SettingsTab::providers)
        return new ProvidersSettingsView;
    return new AccountSettingsView;
}

QString storedTab()
{
    const QVariant value = UserDefaults::standard().object(QString::fromLatin1(kSelectedTabKey));
    return value.isValid() ? value.toString() : QStringLiteral("account");
}

// Qt gives a plain widget the role of a client area even when it is a window of its own, and
// screen readers then see a filler where the Settings window is.
QAccessibleInterface* settingsWindowAccessible(const QString& className, QObject* object)
{
    if (className != QLatin1String(SettingsWindow::staticMetaObject.className()) || !object
        || !object->isWidgetType())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
}

} // namespace

SettingsWindow::SettingsWindow(PageFactory factory, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_factory(factory ? std::move(factory) : PageFactory(&makeStandardPage))
    , m_sidebar(new QListWidget)
    , m_detail(new QScrollArea)
{
    static const bool accessibleAsWindow = [] {
        QAccessible::installFactory(&settingsWindowAccessible);
        return true;
    }();
    Q_UNUSED(accessibleAsWindow);
    setWindowTitle(L(QStringLiteral("settings_window_title")));
    setMinimumSize(920, 580);
    widgets::fitMinimumSizeToScreen(this);

    m_sidebar->setAccessibleName(L(QStringLiteral("settings_sidebar")));
    // The chosen section is highlighted with the focus and without it.
    widgets::ringFocusOf(m_sidebar);
    m_sidebar->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sidebar->setIconSize(QSize(fontMetrics().height(), fontMetrics().height()));
    for (SettingsTab tab : kAllSettingsTabs) {
        auto* item = new QListWidgetItem(widgets::symbolIcon(iconName(tab)), L(titleKey(tab)));
        item->setData(Qt::UserRole, rawValue(tab));
        item->setSizeHint(QSize(0, fontMetrics().height() * 2));
        m_sidebar->addItem(item);
    }
    m_sidebar->setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('M')) * 14);

    m_detail->setWidgetResizable(true);
    m_detail->setFrameShape(QFrame::NoFrame);
    // The page's controls are the stops; the area scrolls to the one with the focus.
    m_detail->setFocusPolicy(Qt::NoFocus);
    m_detail->setBackgroundRole(QPalette::Window);

    auto* split = new QSplitter;
    split->addWidget(m_sidebar);
    split->addWidget(m_detail);
    split->setStretchFactor(1, 1);
    split->setChildrenCollapsible(false);
    split->setSizes({ m_sidebar->minimumWidth(), 920 - m_sidebar->minimumWidth() });
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(split);

    connect(m_sidebar, &QListWidget::itemSelectionChanged, this, &SettingsWindow::sidebarPicked);
    connect(&UserDefaults::standard(), &UserDefaults::valueChanged, this, [this](const QString& key) {
        if (key == QLatin1String(kSelectedTabKey))
            followStored();
    });

    m_selection = settingsTabFromStored(storedTab());
    setSelection(m_selection);
    rebuildPage();
}

SettingsWindow& SettingsWindow::shared()
{
    auto& window = sharedWindow();
    if (!window) {
        window = std::make_unique<SettingsWindow>(sharedFactory());
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] { sharedWindow().reset(); });
    }
    return *window;
}

void SettingsWindow::resetSharedForTesting()
{
    sharedWindow().reset();
}

void SettingsWindow::setSharedPageFactoryForTesting(PageFactory factory)
{
    sharedFactory() = std::move(factory);
}

void SettingsWindow::followStored()
{
    const SettingsTab tab = settingsTabFromStored(storedTab());
    if (m_selection == tab)
        return;
    const bool pageChanges = shownTab() != tab;
    setSelection(tab);
    if (pageChanges)
        rebuildPage();
}

void SettingsWindow::setSelection(std::optional<SettingsTab> tab)
{
    m_selection = tab;
    const QSignalBlocker blocker(m_sidebar);
    if (!tab) {
        m_sidebar->clearSelection();
        return;
    }
    m_sidebar->setCurrentRow(tab == SettingsTab::providers ? 1 : 0);
}

void SettingsWindow::sidebarPicked()
{
    const QList<QListWidgetItem*> picked = m_sidebar->selectedItems();
    const std::optional<SettingsTab> tab = picked.isEmpty()
        ? std::nullopt
        : std::optional<SettingsTab>(settingsTabFromStored(picked.first()->data(Qt::UserRole).toString()));
    const bool pageChanges = shownTab() != tab.value_or(SettingsTab::account);
    m_selection = tab;
    if (pageChanges)
        rebuildPage();
    UserDefaults::standard().set(
        QString::fromLatin1(kSelectedTabKey), rawValue(tab.value_or(SettingsTab::account)));
}

void SettingsWindow::rebuildPage()
{
    QWidget* page = m_factory(shownTab());
    auto* frame = new QWidget;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addWidget(page);
    layout->addStretch(1);
    delete m_detail->takeWidget();
    m_detail->setWidget(frame);
    m_page = page;
}

void SettingsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_hiddenSinceBuilt)
        return;
    // Shown again after a close: the tab reads its settings afresh, as if it were made anew.
    m_hiddenSinceBuilt = false;
    const SettingsTab tab = settingsTabFromStored(storedTab());
    if (m_selection != tab)
        setSelection(tab);
    rebuildPage();
}

void SettingsWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        m_hiddenSinceBuilt = true;
}

void SettingsWindow::keyPressEvent(QKeyEvent* event)
{
    // Only the keys the pages leave alone arrive here: a field or list that uses Escape keeps it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void openSettingsWindow(const QString& tab, const QWidget* over)
{
    if (!tab.isEmpty())
        UserDefaults::standard().set(QString::fromLatin1(kSelectedTabKey), tab);
    SettingsWindow& window = SettingsWindow::shared();
    // A window of its own, which the window manager would put wherever it likes: it opens where the
    // user is looking instead, and whole on the screen. Once open it stays where the user moved it.
    if (!window.isVisible())
        widgets::placeWindowOver(&window, over);
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace velmora::settings
