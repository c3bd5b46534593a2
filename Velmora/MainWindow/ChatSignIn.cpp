#include "Velmora/MainWindow/ChatSignIn.h"

#include "BetterAuth/BetterAuthError.h"
#include "BetterAuth/TokenAuth.h"
#include "BetterAuthBrowserOTT/BrowserOTT.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Velmora/ModelAccess/AuthClient.h"

#include <QRegularExpression>
#include <QUrl>

#include <exception>
#include <stdexcept>

namespace velmora::mainwindow {

namespace {

ChatSignIn::BrowserSignIn& browserSignIn()
{
    static ChatSignIn::BrowserSignIn signIn;
    return signIn;
}

// An error's text may quote the return address with its one-time token, or a sign-in page with its
// state: every address in it loses its query and fragment.
QString withoutURLSecrets(const QString& text)
{
    static const QRegularExpression url(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.-]*://\S+)"));
    QString result;
    qsizetype last = 0;
    auto it = url.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        result += text.mid(last, match.capturedStart() - last);
        result += foundation::urlForLog(QUrl(match.captured()));
        last = match.capturedEnd();
    }
    result += text.mid(last);
    return result;
}

QCoro::Task<void> runSignIn(ChatSignIn::BrowserSignIn signIn)
{
    const QString redirect = QString::fromLatin1(ChatSignIn::kRedirectURI);
    if (signIn) {
        auto task = signIn(redirect);
        co_await task;
    } else {
        auto task = modelaccess::browserSignIn(&modelaccess::authClient(), redirect);
        co_await task;
    }
}

} // namespace

void ChatSignIn::setBrowserSignIn(BrowserSignIn signIn)
{
    browserSignIn() = std::move(signIn);
}

bool ChatSignIn::hasBrowserSignIn()
{
    return bool(browserSignIn());
}

ChatSignIn::ChatSignIn(QObject* parent)
    : QObject(parent)
{
    foundation::NotificationCenter::defaultCenter().addObserver(
        QString(foundation::Notifications::BetterAuthLoginRequestedFromChat), this,
        [](const QVariantMap&) { run(); });
}

QCoro::Task<void> ChatSignIn::run()
{
    foundation::diag(QStringLiteral("[AUTH] ChatDetailView.loginRequested -> start signIn"));
    try {
        co_await runSignIn(browserSignIn());
        foundation::diag(QStringLiteral("[AUTH] ChatDetailView.signIn returned (resume received)"));
    } catch (...) {
        foundation::diag(QStringLiteral("[AUTH] ChatDetailView.signIn error: ")
            + withoutURLSecrets(betterauth::describeError(std::current_exception())));
    }
    const std::optional<betterauth::User> user = betterauth::TokenAuth::shared().currentUser();
    foundation::diag(QStringLiteral("[AUTH] ChatDetailView.afterExchange tokenUser=")
        + (user ? user->email : QStringLiteral("<nil>")));
    foundation::NotificationCenter::defaultCenter().post(
        QString(foundation::Notifications::BetterAuthSessionChanged));
}

} // namespace velmora::mainwindow
