#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace velmora::betterauth {

// Where the sign-in callbacks that the browser sends to the program arrive. The program hands every
// URL of its scheme to handle() on the main thread. A browser sign-in waits here for exactly one
// callback: host "ott", its scheme, and exactly the state of that sign-in; anything else (another
// host or scheme, another or no state, a URL while nothing waits, a replay after the sign-in
// ended) is refused with one "[BrowserOTT]" line without the query, and the genuine wait goes on.
class BrowserOTTDeepLinkCenter {
public:
    // Waits for the callback. A newer wait replaces a pending one (the older fails with its own
    // message); a wait ends with an error after the time-out (10 minutes unless tests change it).
    static QCoro::Task<QUrl> waitForCallback(QString scheme, QString expectedState);
    // A URL the program was asked to open.
    static void handle(const QUrl& url);
    static bool isWaiting();
    static void setTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout);
};

} // namespace velmora::betterauth
