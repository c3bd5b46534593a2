#pragma once

#include "Platform/Desktop/HotKeyGrabber.h"

#include <QHash>
#include <QSet>

#include <memory>

class QSocketNotifier;

namespace velmora::desktop {

// Hot keys as passive key grabs (XGrabKey) on the root window, on a connection of its own read on the
// main thread. Each chord is grabbed once per combination of the lock modifiers (Caps, Num, Scroll
// Lock), so a lock never stops a hot key; a grab another client already holds comes back as BadAccess
// and is reported as Taken. Keyboard mapping changes release and take every grab again.
class X11HotKeyGrabber final : public HotKeyGrabber {
    Q_OBJECT
public:
    // Null when the display cannot be opened.
    static std::unique_ptr<X11HotKeyGrabber> create(const QByteArray& displayName = {});
    ~X11HotKeyGrabber() override;

    GrabStatus grab(const KeyChord& chord) override;
    void ungrab(const KeyChord& chord) override;
    void ungrabAll() override;
    QList<KeyChord> grabbedChords() const override { return m_chords; }
    void setPaused(bool paused) override;
    bool isPaused() const override { return m_paused; }

private:
    struct Impl;
    explicit X11HotKeyGrabber(std::unique_ptr<Impl> impl);
    void readEvents();
    void scheduleRead();
    void remap();
    GrabStatus grabAtServer(const KeyChord& chord);
    void ungrabAtServer(const KeyChord& chord);

    std::unique_ptr<Impl> d;
    QSocketNotifier* m_notifier = nullptr;
    QList<KeyChord> m_chords; // what the program asked for, grabbed or not
    bool m_paused = false;
    bool m_readScheduled = false;
    bool m_remapScheduled = false;
};

} // namespace velmora::desktop
