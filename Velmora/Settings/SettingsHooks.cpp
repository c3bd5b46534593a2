/*
 * Fills the shell's hooks with lambdas that open or build the settings screens. Installing builds
 * no screen: each lambda does its work when it is called, and looks up the shared window, store or
 * key monitor at that moment. The two factories return a new dialog under the caller's parent.
 */
#include "Velmora/Settings/SettingsHooks.h"

#include "Velmora/MainWindow/ShellHooks.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "Velmora/QuickCommand/KeyMonitor.h"
#include "Velmora/Settings/AccessibilityOnboardingView.h"
#include "Velmora/Settings/AccountSettingsView.h"
#include "Velmora/Settings/AppShortcuts.h"
#include "Velmora/Settings/ProviderEditorView.h"
#include "Velmora/Settings/SettingsWindow.h"

namespace velmora::settings {

void installSettingsHooks()
{
    auto& hooks = mainwindow::ShellHooks::shared();
    hooks.openSettings = [](const QString& section) {
        // Sections without a tab of their own (the updater's, for one) live on the account tab.
        const bool known
            = section == rawValue(SettingsTab::providers) || section == rawValue(SettingsTab::account);
        // An empty section stays empty, so the window keeps its stored tab; "providers" and
        // "account" pass unchanged, and another name, such as "updates", becomes "account". The
        // main window only says where a newly opened window is placed.
        openSettingsWindow(known ? section : (section.isEmpty() ? QString() : rawValue(SettingsTab::account)),
            mainwindow::WindowBridge::shared().mainWindow);
    };
    hooks.makeProviderEditor
        = [](QWidget* parent, const modelaccess::CustomModelInstance& instance,
              std::function<void(const modelaccess::CustomModelInstance&)> onSave) -> QDialog* {
        return new ProviderEditorView(
            instance, std::move(onSave), parent, &modelaccess::ProviderStore::shared());
    };
    hooks.makeOnboarding = [](QWidget* parent, std::function<void()> onFinish) -> QDialog* {
        return new AccessibilityOnboardingView(std::move(onFinish), parent);
    };
    AppShortcuts::changeHook() = [] { quickcommand::KeyMonitorManager::shared().applyShortcutOption(); };
}

} // namespace velmora::settings
