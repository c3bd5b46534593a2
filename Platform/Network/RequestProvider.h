#pragma once

#include "Platform/Network/HttpSession.h"
#include "Platform/Network/RequestError.h"
#include "Platform/Network/RequestTarget.h"

#include <QCoroTask>

#include <coroutine>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace velmora::network {

// A hook that sees every request of a provider just before it is sent and may change it.
class RequestPlugin {
public:
    virtual ~RequestPlugin() = default;
    virtual QNetworkRequest prepare(QNetworkRequest request, const Target& target) = 0;
};

// The server's answer to a target, whatever its status.
struct Response {
    int statusCode = 0;
    QByteArray data;
    QNetworkRequest request; // as sent, after the plugins
    std::optional<HttpResponse> response;
};

using RequestResult = std::variant<Response, RequestError>;

// Sends targets through an HTTP session, passing each request through the plugins in order.
class RequestProvider {
public:
    using Completion = std::function<void(RequestResult)>;

    // Without a session the process-wide default session is used.
    explicit RequestProvider(
        std::shared_ptr<HttpSession> session = {}, std::vector<std::shared_ptr<RequestPlugin>> plugins = {});

    // Starts the request. The completion runs exactly once, from the event loop and never before
    // this returns, with the response or the error. The handle cancels; dropping it does not.
    QPointer<HttpCall> request(const Target& target, Completion completion) const;

    // The same as a coroutine: the response, or the RequestError thrown.
    QCoro::Task<Response> send(Target target) const;

    const std::shared_ptr<HttpSession>& session() const { return m_session; }

private:
    std::shared_ptr<HttpSession> m_session;
    std::vector<std::shared_ptr<RequestPlugin>> m_plugins;
};

namespace detail {
// Hands one callback result to one suspended coroutine. Resuming twice would be a fault of the
// layer, so it is checked.
template <typename T> class ResumeOnce {
public:
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiting;
        bool delivered = false;
    };

    ResumeOnce()
        : m_state(std::make_shared<State>())
    {
    }

    std::function<void(T)> resumer() const
    {
        return [state = m_state](T value) {
            Q_ASSERT_X(!state->delivered, "ResumeOnce", "resumed twice");
            if (state->delivered)
                return;
            state->delivered = true;
            state->value.emplace(std::move(value));
            if (auto handle = std::exchange(state->waiting, {}))
                handle.resume();
        };
    }

    bool await_ready() const noexcept { return m_state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { m_state->waiting = handle; }
    T await_resume() { return std::move(*m_state->value); }

private:
    std::shared_ptr<State> m_state;
};
} // namespace detail

} // namespace velmora::network
