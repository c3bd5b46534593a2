#pragma once

#include "Platform/Desktop/DesktopTypes.h"
#include "Platform/Desktop/HotKeyGrabber.h"
#include "Platform/Desktop/KeyboardShortcuts.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace velmora::desktop {

// The grabber's chord for a stored shortcut (letters as their Qt key whatever their case); an invalid
// chord for a key symbol this program does not know.
KeyChord chordForShortcut(const Shortcut& shortcut);

// Press actions for the named shortcuts: each name holds an ordered list of actions, and the chords
// stored under names are held system-wide. A press runs, in the order they were added, the actions of
// every name whose stored shortcut is the pressed chord. Main thread.
class GlobalShortcuts final : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    GlobalShortcuts(KeyboardShortcuts& store, HotKeyGrabber& grabber, QObject* parent = nullptr);

    // Over the shared shortcut store and the shared desktop's grabber.
    static GlobalShortcuts& shared();

    // Appends an action to the name; the name's chord is taken system-wide if it is not yet.
    void onKeyDown(const QString& name, Action action);
    // Drops the name's actions (its chord stays held until the grabs are next worked out).
    void removeActions(const QString& name);
    // Drops every action of every name and lets every chord go.
    void removeAllActions();

    int actionCount(const QString& name) const;
    // Why the chord could not be held when it was last tried; none while it is held or was never tried.
    std::optional<GrabStatus> grabFailure(const KeyChord& chord) const;

Q_SIGNALS:
    // A stored chord could not be held system-wide (another program holds it, or no key types it),
    // when it was taken or when the grabs came back after a recorder; shortcut recorders show it.
    void grabFailed(const velmora::desktop::KeyChord& chord, velmora::desktop::GrabStatus status);

private:
    struct Entry {
        QString name;
        Action action;
    };
    void shortcutChanged(const QString& name);
    void pressed(const KeyChord& chord);
    void updateGrabs();

    KeyboardShortcuts& m_store;
    QPointer<HotKeyGrabber> m_grabber;
    std::vector<Entry> m_entries;
    // Names given a shortcut since the last removeAllActions: their chord is held even before an
    // action is added, so a key recorded in the bot editor is ours at once.
    QSet<QString> m_storedSinceReset;
    QSet<KeyChord> m_grabbed;
    QSet<KeyChord> m_reportedFailures;
    QHash<KeyChord, GrabStatus> m_failures;
};

} // namespace velmora::desktop
