/*
 * Builds a request from a target, passes it through the plugins and sends it through the session,
 * then turns the HttpResult into a Response or a RequestError. The coroutine form is a wrapper
 * around the callback form, so both take the same path.
 */
#include "Platform/Network/RequestProvider.h"

#include <QMetaObject>
#include <QTimer>

namespace velmora::network {

RequestProvider::RequestProvider(
    std::shared_ptr<HttpSession> session, std::vector<std::shared_ptr<RequestPlugin>> plugins)
    : m_session(session ? std::move(session) : HttpSession::defaultSession())
    , m_plugins(std::move(plugins))
{
}

QPointer<HttpCall> RequestProvider::request(const Target& target, Completion completion) const
{
    BuiltRequest built = buildRequest(target);
    if (!built.request) {
        // The zero timer delays the completion until control is back in the event loop. The
        // returned handle is null, as there is no transfer to cancel.
        QTimer::singleShot(0, [completion = std::move(completion), failure = built.failure] {
            completion(RequestError(
                RequestError::Kind::InvalidRequest, failure, QNetworkReply::ProtocolUnknownError));
        });
        return {};
    }
    QNetworkRequest request = *built.request;
    // Each plugin receives the previous one's result, so a later plugin can override an earlier
    // one. The body is not passed to them.
    for (const auto& plugin : m_plugins)
        request = plugin->prepare(std::move(request), target);

    return m_session->send(request, methodName(target.method), built.body,
        [completion = std::move(completion)](HttpResult result) {
            if (result.error) {
                completion(*result.error);
                return;
            }
            Response response;
            response.statusCode = result.response ? result.response->statusCode : 0;
            response.data = std::move(result.body);
            response.request = std::move(result.request);
            response.response = std::move(result.response);
            completion(std::move(response));
        });
}

QCoro::Task<Response> RequestProvider::send(Target target) const
{
    detail::ResumeOnce<RequestResult> outcome;
    // The handle is dropped, which does not cancel the transfer.
    request(target, outcome.resumer());
    RequestResult result = co_await outcome;
    if (auto* error = std::get_if<RequestError>(&result))
        throw *error;
    co_return std::get<Response>(std::move(result));
}

} // namespace velmora::network
