#pragma once

#include "Platform/Desktop/FrontmostApp.h"

#include <QByteArray>
#include <QHash>

#include <memory>

namespace velmora::desktop {

// The frontmost application from the window manager's _NET_ACTIVE_WINDOW (else the input focus,
// climbed to the window that carries WM_CLASS), its process from the X-Resource extension (else
// _NET_WM_PID), its name and identity from WM_CLASS and the matching .desktop entry.
class X11FrontmostApp final : public FrontmostApp {
public:
    static std::unique_ptr<X11FrontmostApp> create(const QByteArray& displayName = {});
    ~X11FrontmostApp() override;

    std::optional<AppInfo> frontmostApp() override;
    WindowId activeWindow() override;
    bool activate(WindowId window) override;
    void completeStartup(const QString& startupId, WindowId window) override;

private:
    struct Impl;
    struct DesktopEntry {
        QString id;
        QString name;
    };
    explicit X11FrontmostApp(std::unique_ptr<Impl> impl);
    std::optional<DesktopEntry> desktopEntryFor(const QString& instance, const QString& windowClass);

    std::unique_ptr<Impl> d;
    // WM_CLASS -> entry; the applications folders are read once per class.
    QHash<QString, std::optional<DesktopEntry>> m_entries;
};

} // namespace velmora::desktop
