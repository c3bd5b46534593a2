#pragma once

#include <QString>

namespace velmora::foundation::Paths {

// Folders of this program under the XDG base directories, created on first use:
// $XDG_CONFIG_HOME/velmora (default ~/.config/velmora), $XDG_DATA_HOME/velmora
// (~/.local/share/velmora) and $XDG_CACHE_HOME/velmora (~/.cache/velmora).
QString configDir();
QString dataDir();
QString cacheDir();

} // namespace velmora::foundation::Paths
