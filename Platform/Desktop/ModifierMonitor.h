#pragma once

#include "Platform/Desktop/DesktopTypes.h"

#include <QObject>

namespace velmora::desktop {

// Every change of the set of held modifier keys anywhere in the session (the source of the modifier
// double tap). Changes are emitted on the main thread, in order, only when the set (or the Caps Lock
// state) really changed; keys typed by this program's own key synthesizer are not seen.
class ModifierMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // False when the session offers no such events; starting twice is harmless.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

signals:
    void modifiersChanged(const velmora::desktop::ModifierChange& change);
};

} // namespace velmora::desktop
