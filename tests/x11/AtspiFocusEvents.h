#pragma once

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

class QWidget;

namespace velmora::test {

// What a screen reader hears of this program's keyboard focus: the focus events ("focused" state
// changes) that Qt's accessibility bridge sends over the accessibility bus, received by a listener
// registered with the AT-SPI registry, as a screen reader registers. Only this process's events count;
// each is named as the screen reader would read it (its accessible name and role). The bridge sends
// events only to a desktop with listeners, and hears of a new listener a little later: wait with
// `waitUntilHeard` before counting. It can also act on the program's objects as a screen reader does
// (their actions, a list's row selection).
class AtspiFocusEvents final : public QObject {
    Q_OBJECT
public:
    struct Event {
        QString name;
        QAccessible::Role role = QAccessible::NoRole;
        QString path;
    };

    AtspiFocusEvents();
    ~AtspiFocusEvents() override;

    // Connects to the accessibility bus and registers the listener; empty when listening, else why not.
    QString start();

    // Gives `probe` the focus until its focus event comes back: from then on every focus change of
    // this program is heard. False after `timeoutMs`.
    bool waitUntilHeard(QWidget* probe, int timeoutMs = 20000);

    // Gives `marker` the focus and waits until that event is heard: the bridge sends its events in
    // order, so every one sent before it has arrived too. The marker's own event is not kept. False
    // when the marker already has the focus (there is no change to hear) or nothing came.
    bool drainWith(QWidget* marker, int timeoutMs = 20000);

    // Waits until the focus event of `widget` is heard; true when it was (it stays in events()).
    bool waitForFocusOn(QWidget* widget, int timeoutMs = 20000);

    const QList<Event>& events() const { return m_events; }
    // "name (role)" of each event heard, in order.
    QStringList described() const;
    void clear() { m_events.clear(); }

    // The bridge's path of `widget` (how events name it), or of any accessible object.
    static QString pathOf(QWidget* widget);
    static QString pathOf(QAccessibleInterface* accessible);

    // Calls `method` of the AT-SPI interface `interface` ("org.a11y.atspi.Table") on this program's
    // `target` over the accessibility bus, as a screen reader does, and waits for the answer while the
    // program's bridge makes it. The bridge's name on the bus is learnt from its events: hear one first
    // (`waitUntilHeard`). The reply, or an error message that says why there is none.
    QDBusMessage call(QAccessibleInterface* target, const QString& interface, const QString& method,
        const QVariantList& args = {}, int timeoutMs = 20000);
    // The same, on the object at `path` (pathOf(), or rootPath()).
    QDBusMessage callPath(const QString& path, const QString& interface, const QString& method,
        const QVariantList& args = {}, int timeoutMs = 20000);
    // Does the action of `target` that the bridge names `action` (Qt's names: "Toggle", "Press"); empty
    // when done, else why not.
    QString doAction(QAccessibleInterface* target, const QString& action, int timeoutMs = 20000);

    // An object of this program as a screen reader walking its tree finds it, over the accessibility
    // bus: its name, its role's name ("window", "list", "list item") and its path.
    struct Node {
        QString name;
        QString role;
        QString path;
    };
    // The path of this program's application object, the top of its tree.
    static QString rootPath();
    // The children of the object at `path`, in the bridge's order; empty with `why` set when the
    // bridge did not answer. Hear an event first (`waitUntilHeard`), to learn the bridge.
    QList<Node> children(const QString& path, QString* why = nullptr, int timeoutMs = 20000);

private Q_SLOTS:
    void stateChanged(const QDBusMessage& message);

private:
    bool fromThisProcess(const QString& sender);
    bool waitFor(const QString& path, int timeoutMs);

    QDBusConnection m_bus;
    bool m_listening = false;
    // This program's bridge on the accessibility bus: the sender of its events.
    QString m_bridge;
    QHash<QString, bool> m_senders;
    QList<Event> m_events;
};

} // namespace velmora::test
