#pragma once

#include "Platform/Foundation/SessionBusWatch.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>

namespace velmora::desktop {

// The program's connection to the user's session bus, made once the bus is known to answer. Main
// thread.
//
// Qt's own users of the session bus (the accessibility bridge the first widget starts, the tray's and
// the global menu's checks) share one connection, made the first time any of them asks, and they wait
// for a bus that never answers without a time-out. So they get it only when the start found the bus
// answering; while it is silent they find a connection that failed at once and take their other ways
// (an XEmbed tray, no screen-reader bridge) for the rest of the run. This program's own features get
// a connection of their own once the bus answers again.

// At start, once the bus was asked (SessionBusWatch::check) and before the first widget: when it
// answers (or cannot be asked), has Qt's shared connection made on a worker while the start goes on;
// when it is silent, keeps Qt off it and has the program's own connection made once it answers again.
void useSessionBusAsFound(foundation::SessionBusState state);

// The connection this program's own features use: Qt's shared one, or, after a silent start, the
// program's own once the bus answered again (until then one that is not connected).
QDBusConnection sessionBus();

// Runs `use` with the connection now when there is one, else once the bus answered again and the
// connection is made; never when `guard` is gone by then or the bus does not come back.
void whenSessionBusConnected(QObject* guard, std::function<void(const QDBusConnection&)> use);

} // namespace velmora::desktop
