#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace velmora::betterauth {

// The scheme of the sign-in callbacks that reach this program (its one registered URL scheme).
inline constexpr const char* kCallbackScheme = "velmora";

// Whether a page that a server names may be opened in the browser: https, or http to this machine.
bool isOpenableExternalURL(const QUrl& url);

// Opens a page that a server named in the user's browser. Throws BetterAuthSwiftError when the URL
// may not be opened (nothing is opened then) or the browser cannot be started.
void openExternalURL(const QUrl& url);

// What actually opens an accepted URL (QDesktopServices::openUrl, which runs xdg-open); tests put a
// stand-in browser here. nullptr restores the system's.
void setExternalURLOpenerForTesting(std::function<bool(const QUrl&)> opener);

} // namespace velmora::betterauth
