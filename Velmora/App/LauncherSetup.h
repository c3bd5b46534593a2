#pragma once

#include <QString>

namespace velmora::app {

// The launcher entry's desktop file id, which is also the program's name on the session bus and the
// desktop file name its windows carry ("app.velmora.Velmora").
QString launcherEntryId();

// On the files worker, writes the launcher entry, its icon and its session bus service file when they
// are missing or name another program, then, on a general worker, registers the entry as the handler
// of the "velmora" URL scheme where no other program is. The entry that earlier versions wrote as
// "velmora.desktop" gives way to it.
void ensureLauncherEntry();

// The settings window, opened on a section; until the settings window is installed the section is
// only remembered for it.
void openSettings(const QString& section);

} // namespace velmora::app
