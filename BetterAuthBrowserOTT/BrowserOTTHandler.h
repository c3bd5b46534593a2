#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

namespace velmora::betterauth {

// Opens the sign-in page in the user's browser and waits in the deep-link center for the callback
// of the given scheme and state. A page that may not or cannot be opened fails at once.
class BrowserOTTHandler {
public:
    QCoro::Task<QUrl> authenticate(QString authURL, QString callbackURLScheme, QString expectedState);
};

} // namespace velmora::betterauth
