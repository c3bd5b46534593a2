#pragma once

#include "Velmora/Settings/SettingsTab.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QListWidget;
class QScrollArea;

namespace velmora::settings {

// The settings window: a sidebar of tabs and the selected tab beside it. The tab follows
// "settings.selectedTab", so any screen can choose it by writing the key, and a pick in the sidebar
// writes it back. The tab's page is made anew at each switch and each time the window is shown, so
// that it reads its settings afresh. One window per process; closing it only hides it.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    using PageFactory = std::function<QWidget*(SettingsTab tab)>;

    // Without a factory the pages are the account and providers tabs over the shared objects.
    explicit SettingsWindow(PageFactory factory = {}, QWidget* parent = nullptr);

    // The process's window, made on first use.
    static SettingsWindow& shared();
    // Destroys the shared window (tests); the next shared() makes a new one.
    static void resetSharedForTesting();
    // Replaces how the shared window makes its pages; call before its first use.
    static void setSharedPageFactoryForTesting(PageFactory factory);

    // Nothing when the sidebar holds no selection.
    std::optional<SettingsTab> selection() const { return m_selection; }
    // The tab the detail shows: the account tab without a selection.
    SettingsTab shownTab() const { return m_selection.value_or(SettingsTab::account); }
    QWidget* page() const { return m_page; }
    QListWidget* sidebar() const { return m_sidebar; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Escape closes the window, as it closes a dialog.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void followStored();
    void setSelection(std::optional<SettingsTab> tab);
    void sidebarPicked();
    void rebuildPage();

    PageFactory m_factory;
    QListWidget* m_sidebar;
    QScrollArea* m_detail;
    QPointer<QWidget> m_page;
    std::optional<SettingsTab> m_selection;
    bool m_hiddenSinceBuilt = false;
};

// Opens the settings window on `tab` (its raw value; empty keeps the stored tab): the key is written
// first, then the window is shown, raised and activated. A window not yet open opens centred over
// `over`'s window (the middle of the screen without one), within the screen.
void openSettingsWindow(const QString& tab = {}, const QWidget* over = nullptr);

} // namespace velmora::settings
