#pragma once

#include <QObject>
#include <QSet>
#include <QString>

namespace velmora::desktop {
class Scheduler;
}

namespace velmora::chat {

// Lets each quick-chat event through once. A hot-key hand-off can reach the main window more than once in
// a short time (two observers, a repeated post), and a repeat must not start a second chat turn, so the
// ids let through are remembered for two seconds. Main thread only.
class QuickChatEventGate final : public QObject {
    Q_OBJECT
public:
    // Without a scheduler the desktop's shared one is used at each call (tests swap the desktop).
    explicit QuickChatEventGate(desktop::Scheduler* scheduler = nullptr, QObject* parent = nullptr);

    // Created on first use, kept for the process.
    static QuickChatEventGate& shared();

    // True when the event is to be handled. Empty ids and "N/A" always pass and are not remembered.
    bool shouldHandle(const QString& eventId);

    bool remembers(const QString& eventId) const { return m_handled.contains(eventId); }

private:
    desktop::Scheduler& scheduler() const;

    desktop::Scheduler* m_scheduler;
    QSet<QString> m_handled;
};

} // namespace velmora::chat
