#pragma once

#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/FrontmostApp.h"
#include "Platform/Desktop/HotKeyGrabber.h"
#include "Platform/Desktop/KeySynthesizer.h"
#include "Platform/Desktop/ModifierMonitor.h"
#include "Platform/Desktop/Scheduler.h"
#include "Platform/Desktop/SelectedTextReader.h"

#include <QString>

#include <memory>

namespace velmora::desktop {

enum class SessionKind { X11, Wayland, NoDisplay };

// What kind of graphical session this process runs in (from WAYLAND_DISPLAY, XDG_SESSION_TYPE, DISPLAY).
SessionKind detectSession();

// The platform services of the system-wide features, one bundle: the X11 backend in an X11 session, the
// fake one in tests, an inert one elsewhere. Main thread.
class Desktop {
public:
    virtual ~Desktop();

    // Created on first use. Outside an X11 session the hot keys, the double tap, selection capture and
    // typing in place are off (said once on standard output); the rest of the program works as usual.
    static Desktop& shared();
    // Replaces the shared bundle (tests install a FakeDesktop); null drops it, so the next shared()
    // creates the platform's one again.
    static void setShared(std::unique_ptr<Desktop> desktop);

    // The X11 backend, or null (with the reason in `whyNot`) when the display cannot be used.
    static std::unique_ptr<Desktop> createX11(QString* whyNot = nullptr);
    // Services that do nothing: grabs answer Unavailable, no modifier changes, no frontmost application,
    // no selection, no synthesized keys; the clipboard and the scheduler still work through Qt.
    static std::unique_ptr<Desktop> createInert();

    // Whether the system-wide features work here.
    bool isAvailable() const { return m_available; }

    Scheduler& scheduler() const { return *m_scheduler; }
    HotKeyGrabber& hotKeys() const { return *m_hotKeys; }
    ModifierMonitor& modifierMonitor() const { return *m_modifierMonitor; }
    FrontmostApp& frontmostApp() const { return *m_frontmostApp; }
    SelectedTextReader& selectedText() const { return *m_selectedText; }
    Clipboard& clipboard() const { return *m_clipboard; }
    KeySynthesizer& keys() const { return *m_keys; }

protected:
    Desktop() = default;

    bool m_available = false;
    // Declared first so it outlives the services that schedule on it.
    std::unique_ptr<Scheduler> m_scheduler;
    std::unique_ptr<HotKeyGrabber> m_hotKeys;
    std::unique_ptr<ModifierMonitor> m_modifierMonitor;
    std::unique_ptr<FrontmostApp> m_frontmostApp;
    std::unique_ptr<SelectedTextReader> m_selectedText;
    std::unique_ptr<Clipboard> m_clipboard;
    std::unique_ptr<KeySynthesizer> m_keys;
};

} // namespace velmora::desktop
