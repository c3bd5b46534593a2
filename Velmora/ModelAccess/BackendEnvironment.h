#pragma once

#include <QUrl>

namespace velmora::modelaccess {

// Where the maker's server is: the web site of this build, or the "BackendBaseURLOverride"
// setting of a developer pointing the program at another server.
namespace BackendEnvironment {

inline constexpr const char* kBaseURLOverrideKey = "BackendBaseURLOverride";

// Read anew at every call. The override carries the account's bearer token and cookies, so it
// is taken only when it is https, or http to this machine; anything else is ignored with one line
// on standard error. An override that is not a URL is ignored silently.
QUrl baseURL();

// The built-in web site: scheme and host, no path.
QUrl defaultBaseURL();

} // namespace BackendEnvironment
} // namespace velmora::modelaccess
