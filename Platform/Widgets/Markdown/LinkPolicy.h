#pragma once

#include <QUrl>

namespace velmora::widgets {

// Links in answers are outside input: the browser opens only https, http to this machine and mailto.
bool isOpenableLink(const QUrl& url);

// Opens the link in the desktop's browser or mail program when `isOpenableLink` allows it.
bool openLink(const QUrl& url);

} // namespace velmora::widgets
