#pragma once

#include <QObject>
#include <QString>

namespace velmora::foundation::Plugins {

// The parts of the program that need a heavy library the first window does not use (the formula
// engine, speech, code highlighting, video) are Qt plugins of their own, loaded when first used, so
// that neither the start nor the idle program pays for them.
//
// They live in "lib/velmora" beside the program's folder ("<prefix>/bin/velmora" loads from
// "<prefix>/lib/velmora"); a program inside the build tree loads the build tree's plugins. The program's
// file is taken as it is now (/proc/self/exe): a running program whose installation an update has
// swapped goes on loading the plugins of its own version, never the new one's.
QString folder();

// The root object of the plugin in "<folder()>/<fileStem>.so", loaded by the first call and kept for
// the process; later calls give the same object or the same failure. Null when the plugin is missing
// or unusable, with the reason in `failure`. Any thread.
QObject* instance(const char* fileStem, QString* failure = nullptr);

// The plugin's root object as the interface it promises.
template <typename Interface> Interface* load(const char* fileStem, QString* failure = nullptr)
{
    QObject* object = instance(fileStem, failure);
    auto* found = qobject_cast<Interface*>(object);
    if (object && !found && failure)
        *failure
            = QStringLiteral("%1 is not a plugin of this program's version").arg(QLatin1String(fileStem));
    return found;
}

} // namespace velmora::foundation::Plugins
