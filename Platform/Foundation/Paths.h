#pragma once

#include <QString>

namespace velmora::foundation::Paths {

// Folders of this program under the XDG base directories, created on first use and kept private
// to the user (0700):
// $XDG_CONFIG_HOME/velmora (default ~/.config/velmora), $XDG_DATA_HOME/velmora
// (~/.local/share/velmora) and $XDG_CACHE_HOME/velmora (~/.cache/velmora).
QString configDir();
QString dataDir();
QString cacheDir();

// Creates the folder (with its parents) when missing, and makes it readable by its owner only
// when this user owns it: what the program keeps there is the user's alone.
bool makePrivateDir(const QString& path);

} // namespace velmora::foundation::Paths
