/*
 * Records the focus events that this process's accessibility bridge sends over the accessibility
 * bus, and calls the bridge's objects over the same connection. start() has to succeed first; from
 * then on stateChanged() fills the list of events and learns the bridge's bus name, without which
 * callPath() and everything built on it returns an error. Bridge and listener share one thread, so
 * the waits for either keep the event loop running instead of blocking. The waiting methods search
 * the recorded events by object path, some from a remembered index onwards to leave out older
 * ones.
 */
#include "tests/x11/AtspiFocusEvents.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>

namespace velmora::test {

namespace {

// The name is fixed and the destructor closes the connection by it, so only one listener should
// exist at a time.
const QString kConnectionName = QStringLiteral("velmora-test-atspi-listener");
const QString kAccessiblePrefix = QStringLiteral("/org/a11y/atspi/accessible/");
// The registry's name of the events a screen reader follows the focus by.
const QString kFocusEvent = QStringLiteral("Object:StateChanged:Focused");

} // namespace

// No connection has this name yet, so m_bus begins disconnected; start() replaces it with the real
// one.
AtspiFocusEvents::AtspiFocusEvents()
    : m_bus(kConnectionName)
{
}

AtspiFocusEvents::~AtspiFocusEvents()
{
    // Only a registration that succeeded is taken back; after a failed start() there is nothing to
    // undo.
    if (m_listening) {
        QDBusMessage deregister = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.atspi.Registry"),
            QStringLiteral("/org/a11y/atspi/registry"), QStringLiteral("org.a11y.atspi.Registry"),
            QStringLiteral("DeregisterEvent"));
        deregister << kFocusEvent;
        // Blocking is fine here, since the registry is another process; the two seconds keep a
        // hung one from holding up the end of a test.
        m_bus.call(deregister, QDBus::Block, 2000);
    }
    QDBusConnection::disconnectFromBus(kConnectionName);
}

// Each step needs the one before it, and the first failure is returned as text. The signal is
// connected before the registration, so that no event sent because of the registration is missed.
QString AtspiFocusEvents::start()
{
    if (!QAccessible::isActive())
        return QStringLiteral("the accessibility bridge of this program is not active");
    // The accessibility bus's address, from its launcher on the session bus.
    const QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"),
        QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const QDBusReply<QString> address = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (!address.isValid() || address.value().isEmpty())
        return QStringLiteral("no accessibility bus: ") + address.error().message();
    m_bus = QDBusConnection::connectToBus(address.value(), kConnectionName);
    if (!m_bus.isConnected())
        return QStringLiteral("cannot connect to the accessibility bus: ") + m_bus.lastError().message();
    // The empty service and path match every sender and object: the bridge's bus name is not known
    // yet, so stateChanged() does the filtering.
    if (!m_bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
            QStringLiteral("StateChanged"), this, SLOT(stateChanged(QDBusMessage))))
        return QStringLiteral("cannot listen for state changes: ") + m_bus.lastError().message();
    QDBusMessage registration = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.atspi.Registry"),
        QStringLiteral("/org/a11y/atspi/registry"), QStringLiteral("org.a11y.atspi.Registry"),
        QStringLiteral("RegisterEvent"));
    registration << kFocusEvent;
    const QDBusMessage reply = m_bus.call(registration, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage)
        return QStringLiteral("the registry refused the listener: ") + reply.errorMessage();
    m_listening = true;
    return {};
}

QString AtspiFocusEvents::pathOf(QWidget* widget)
{
    // A null widget becomes a null interface and so an empty path, which callers take as "no such
    // object".
    return pathOf(widget ? QAccessible::queryAccessibleInterface(widget) : nullptr);
}

QString AtspiFocusEvents::pathOf(QAccessibleInterface* accessible)
{
    // The number is Qt's own id of the object, for example ".../accessible/42". stateChanged()
    // turns it back into the object, and comparing paths as strings is enough to match an event to
    // a widget.
    return accessible ? kAccessiblePrefix + QString::number(QAccessible::uniqueId(accessible)) : QString();
}

QDBusMessage AtspiFocusEvents::call(QAccessibleInterface* target, const QString& interface,
    const QString& method, const QVariantList& args, int timeoutMs)
{
    // A null target gives an empty path, which callPath() answers with an error message.
    return callPath(pathOf(target), interface, method, args, timeoutMs);
}

// Failures found here come back as D-Bus error messages too, so callers have one check to make:
// whether the type is ReplyMessage.
QDBusMessage AtspiFocusEvents::callPath(const QString& path, const QString& interface, const QString& method,
    const QVariantList& args, int timeoutMs)
{
    const auto failed = [](const QString& why) {
        return QDBusMessage::createError(QStringLiteral("org.velmora.Test.Failed"), why);
    };
    if (m_bridge.isEmpty())
        return failed(QStringLiteral("no event of this program heard yet, so its bridge is unknown"));
    if (path.isEmpty())
        return failed(QStringLiteral("no accessible object to call"));
    QDBusMessage message = QDBusMessage::createMethodCall(m_bridge, path, interface, method);
    message.setArguments(args);
    // Not a blocking call: the bridge that answers runs on this very thread.
    QDBusPendingCall pending = m_bus.asyncCall(message, timeoutMs);
    // The extra second lets the bus's own time-out come first: with 20000 ms the call gives up at
    // 20000 and this wait only at 21000, so the caller gets the bus's error rather than the vaguer
    // one below.
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, timeoutMs + 1000))
        return failed(QStringLiteral("no answer to ") + method);
    return pending.reply();
}

QString AtspiFocusEvents::rootPath()
{
    return kAccessiblePrefix + QStringLiteral("root");
}

// One call lists the children, then two more per child fetch name and role: 10 children take 21
// calls. Each has the full `timeoutMs` for itself, so the whole can take far longer than that.
QList<AtspiFocusEvents::Node> AtspiFocusEvents::children(const QString& path, QString* why, int timeoutMs)
{
    const QString accessible = QStringLiteral("org.a11y.atspi.Accessible");
    const QDBusMessage listed = callPath(path, accessible, QStringLiteral("GetChildren"), {}, timeoutMs);
    if (listed.type() != QDBusMessage::ReplyMessage || listed.arguments().isEmpty()) {
        if (why)
            *why = QStringLiteral("no children of ") + path + QStringLiteral(": ") + listed.errorMessage();
        return {};
    }
    // An array of (bus name, object path).
    QList<Node> nodes;
    // The argument is a reading cursor: every begin needs its end, and the fields must be read in
    // the order they were sent.
    const QDBusArgument array = listed.arguments().constFirst().value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        QString service;
        QDBusObjectPath object;
        array.beginStructure();
        array >> service >> object;
        array.endStructure();
        // The service is read only to get past it: callPath() always addresses m_bridge. Name and
        // role are filled in below, once the list is complete.
        nodes.append({ QString(), QString(), object.path() });
    }
    array.endArray();
    for (Node& node : nodes) {
        const QDBusMessage name = callPath(node.path, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"), { accessible, QStringLiteral("Name") }, timeoutMs);
        // Properties.Get wraps its result in a variant, so the string has to be unwrapped before
        // it is read.
        node.name = name.arguments().value(0).value<QDBusVariant>().variant().toString();
        const QDBusMessage role
            = callPath(node.path, accessible, QStringLiteral("GetRoleName"), {}, timeoutMs);
        node.role = role.arguments().value(0).toString();
    }
    return nodes;
}

// Actions are carried out by index, so this first finds the index whose untranslated name is
// `action`. With "SetFocus" and "Press" listed, "Press" is found at 1 and DoAction is called with
// 1.
QString AtspiFocusEvents::doAction(QAccessibleInterface* target, const QString& action, int timeoutMs)
{
    const QString actions = QStringLiteral("org.a11y.atspi.Action");
    const QDBusMessage listed = call(target, actions, QStringLiteral("GetActions"), {}, timeoutMs);
    if (listed.type() != QDBusMessage::ReplyMessage || listed.arguments().isEmpty())
        return QStringLiteral("no list of actions: ") + listed.errorMessage();
    // An array of (name, description, key binding), the names translated: the untranslated name of
    // each comes from GetName.
    int count = 0;
    const QDBusArgument array = listed.arguments().constFirst().value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        QString name, description, keys;
        array.beginStructure();
        // The strings are not used, but reading them is what moves the cursor to the next entry.
        array >> name >> description >> keys;
        array.endStructure();
        ++count;
    }
    array.endArray();
    QStringList names;
    for (int i = 0; i < count; ++i) {
        const QDBusMessage named = call(target, actions, QStringLiteral("GetName"), { i }, timeoutMs);
        const QString name = named.arguments().value(0).toString();
        // Kept for the message at the end, which lists what the object offers when nothing
        // matches.
        names << name;
        if (name != action)
            continue;
        const QDBusMessage done = call(target, actions, QStringLiteral("DoAction"), { i }, timeoutMs);
        if (done.type() != QDBusMessage::ReplyMessage)
            return QStringLiteral("the action failed: ") + done.errorMessage();
        return {};
    }
    return QStringLiteral("no action %1 among: %2").arg(action, names.join(QStringLiteral(", ")));
}

// Compares the process id behind a bus name with our own. The result is remembered for other
// programs as well, so a busy desktop costs one blocking question per sender and not one per
// event.
bool AtspiFocusEvents::fromThisProcess(const QString& sender)
{
    const auto known = m_senders.constFind(sender);
    if (known != m_senders.cend())
        return *known;
    // The bus daemon answers this itself, whatever this process's own bridge is doing.
    const QDBusReply<uint> pid = m_bus.interface()->servicePid(sender);
    // A sender that has already left the bus has no process id and counts as foreign.
    const bool ours = pid.isValid() && qint64(pid.value()) == QCoreApplication::applicationPid();
    m_senders.insert(sender, ours);
    return ours;
}

void AtspiFocusEvents::stateChanged(const QDBusMessage& message)
{
    const QVariantList args = message.arguments();
    // The arguments begin with the state's name and 1 for gained or 0 for lost. Losses are
    // dropped, so moving the focus from one control to another adds one entry, not two.
    if (args.size() < 2 || args.at(0).toString() != QLatin1String("focused") || args.at(1).toInt() != 1)
        return;
    // Has to come before m_bridge is set: another program's event would otherwise direct
    // callPath() at that program.
    if (!fromThisProcess(message.service()))
        return;
    m_bridge = message.service();
    Event event;
    event.path = message.path();
    // What a screen reader asks the object for when it announces it.
    bool numeric = false;
    // A path that does not end in a number, such as the root's, is still recorded, with an empty
    // name and NoRole.
    const auto id = event.path.mid(kAccessiblePrefix.size()).toUInt(&numeric);
    if (numeric) {
        // The object may be gone by the time its event arrives; the event then keeps only its
        // path. Name and role are those at arrival, not at sending.
        if (QAccessibleInterface* accessible = QAccessible::accessibleInterface(QAccessible::Id(id))) {
            event.name = accessible->text(QAccessible::Name);
            event.role = accessible->role();
        }
    }
    m_events << event;
}

// Searches everything recorded since the last clear(), so an event heard before the call satisfies
// it at once.
bool AtspiFocusEvents::waitFor(const QString& path, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            for (const Event& event : std::as_const(m_events))
                if (event.path == path)
                    return true;
            return false;
        },
        timeoutMs);
}

// Works in two stages: rounds of moving the focus until one event of the probe comes back, then a
// last step through the window that flushes out late events. The events of both stay in the list,
// so call clear() before counting.
bool AtspiFocusEvents::waitUntilHeard(QWidget* probe, int timeoutMs)
{
    const QString path = pathOf(probe);
    if (path.isEmpty())
        return false;
    QElapsedTimer clock;
    clock.start();
    // The bridge sends nothing until it heard of the listener: move the focus off and back until an
    // event of the probe arrives.
    // Another control of the window that takes the focus itself (not the probe's own parts, which
    // hand it on to the probe).
    QWidget* other = nullptr;
    // The focus chain is a ring, so coming back to the probe means that no other control fits.
    for (QWidget* w = probe->nextInFocusChain(); w && w != probe && !other; w = w->nextInFocusChain()) {
        if (w->window() == probe->window() && !probe->isAncestorOf(w) && !w->isAncestorOf(probe)
            && !w->focusProxy() && (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled())
            other = w;
    }
    // With nowhere else to put the focus, the probe could not gain it anew and no event would
    // come.
    if (!other)
        return false;
    bool heard = false;
    while (!heard && clock.elapsed() < timeoutMs) {
        other->setFocus(Qt::OtherFocusReason);
        probe->setFocus(Qt::OtherFocusReason);
        // A short wait per round, so that 20000 ms allow about 100 tries while the bridge learns
        // of the listener.
        heard = waitFor(path, 200);
    }
    if (!heard)
        return false;
    // The events of a round that seemed unheard may still be on their way. One more step, through a
    // stop no round went to (the window itself), now that every change is sent: once the probe's event
    // after that one is here, so is everything sent before it.
    QWidget* marker = probe->window();
    const QString markerPath = pathOf(marker);
    // Events before this index belong to the rounds and must not count for the last step.
    const qsizetype before = m_events.size();
    marker->setFocus(Qt::OtherFocusReason);
    probe->setFocus(Qt::OtherFocusReason);
    // Only a probe event after the window's counts. If probe, window, probe arrive, the first is a
    // leftover of a round and the third ends the wait. This wait has a `timeoutMs` of its own, on
    // top of the rounds'.
    return QTest::qWaitFor(
        [&] {
            bool markerHeard = false;
            for (qsizetype i = before; i < m_events.size(); ++i) {
                if (m_events.at(i).path == markerPath)
                    markerHeard = true;
                else if (markerHeard && m_events.at(i).path == path)
                    return true;
            }
            return false;
        },
        timeoutMs);
}

bool AtspiFocusEvents::drainWith(QWidget* marker, int timeoutMs)
{
    const QString path = pathOf(marker);
    if (path.isEmpty() || marker->hasFocus())
        return false; // no change of focus, so no event to wait for
    // An older event of the marker must not end the wait, so only entries from here on are looked
    // at.
    const qsizetype before = m_events.size();
    marker->setFocus(Qt::OtherFocusReason);
    const bool heard = QTest::qWaitFor(
        [&] {
            for (qsizetype i = before; i < m_events.size(); ++i)
                if (m_events.at(i).path == path)
                    return true;
            return false;
        },
        timeoutMs);
    if (heard) {
        // Searched from the end, so that just the newest event of the marker goes and those heard
        // before this call stay.
        for (qsizetype i = m_events.size() - 1; i >= before; --i) {
            if (m_events.at(i).path == path) {
                m_events.removeAt(i);
                break;
            }
        }
    }
    return heard;
}

bool AtspiFocusEvents::waitForFocusOn(QWidget* widget, int timeoutMs)
{
    // A widget without an accessible object fails at once instead of waiting out the time.
    const QString path = pathOf(widget);
    return !path.isEmpty() && waitFor(path, timeoutMs);
}

QStringList AtspiFocusEvents::described() const
{
    QStringList out;
    for (const Event& event : m_events)
        out << QStringLiteral("%1 (role %2)").arg(event.name.left(80)).arg(int(event.role));
    return out;
}

} // namespace velmora::test
