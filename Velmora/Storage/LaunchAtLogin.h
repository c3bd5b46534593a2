#pragma once

#include "Platform/Desktop/Autostart.h"

#include <QString>

#include <optional>

namespace velmora::storage {

// Launch at login through the desktop session's autostart folder: the entry
// $XDG_CONFIG_HOME/autostart/velmora.desktop starts this program when the user logs in.

// The entry's id, which is also its file name without ".desktop".
QString launchAgentLabel();

// Where the entry lives.
QString launchAgentEntryPath();

// Writes the entry for the running program, replacing an earlier one atomically. Throws
// desktop::AutostartError when the folder cannot be created or the entry cannot be written; does
// nothing when the program's own path is unknown.
void installLaunchAgent();

// Removes the entry; a missing entry is no error. Never throws.
void uninstallLaunchAgent();

bool isLaunchAgentInstalled();

// The settings switch: on installs the entry, off removes it. A failure to install is reported on
// standard output and returned, for the switch to say it; refreshLaunchAtLogin() then shows the
// switch as the file really is.
std::optional<desktop::AutostartError> setLaunchAtLogin(bool enabled);

// Sets "launchAtLogin" to whether the entry exists, so that the switch follows the file (the user may
// remove the entry with the desktop's own tools).
void refreshLaunchAtLogin();

} // namespace velmora::storage
