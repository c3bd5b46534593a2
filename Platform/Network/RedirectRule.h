#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <optional>

namespace velmora::network {

// The rule for requests that carry a credential or a conversation: a redirect is followed only
// when it stays on the origin the request was sent to (scheme, host and port), so the headers and
// the body never reach another server. Any other redirect ends the transfer before a second
// request leaves.
//
// Use: `sameOriginRedirectsOnly(request)` before sending, `guardRedirects(reply)` right after.

// Two URLs share an origin when scheme, host and port agree, the port defaulted by the scheme.
bool isSameOrigin(const QUrl& a, const QUrl& b);

// Makes the request ask before following a redirect.
void sameOriginRedirectsOnly(QNetworkRequest& request);

// Answers the reply's redirect questions: same-origin targets are followed; any other aborts the
// reply and is recorded, see refusedRedirectTarget. The request must have been prepared with
// sameOriginRedirectsOnly.
void guardRedirects(QNetworkReply* reply);

// The target of the redirect the reply refused, if it refused one.
std::optional<QUrl> refusedRedirectTarget(const QNetworkReply& reply);

// "The server redirected the request to another host (<host>); it was not followed."
QString refusedRedirectMessage(const QUrl& target);

} // namespace velmora::network
