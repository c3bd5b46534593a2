#pragma once

#include <QString>

namespace velmora::app {

// Writes the launcher entry and its icon when they are missing or name another program, then, on a
// worker, registers the entry as the handler of the "velmora" URL scheme where no other program is.
void ensureLauncherEntry();

// The settings window, opened on a section; until the settings window is installed the section is
// only remembered for it.
void openSettings(const QString& section);

} // namespace velmora::app
