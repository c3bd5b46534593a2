#pragma once

#include "Platform/Network/RequestProvider.h"

#include <QCoroTask>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

namespace velmora::betterauth {

// The first value of a callback URL's query item `name`, percent-decoded; none when the item is
// missing or has no "=". With `plusIsSpace` a "+" reads as a blank, as form-encoded values mean it.
std::optional<QString> callbackQueryValue(const QUrl& url, const QString& name, bool plusIsSpace);

// One wait for a sign-in callback URL: ended exactly once, by the URL, by an error, or by its
// time-out (a closed browser tab cannot be seen, so the time limit is what ends a forgotten wait).
class CallbackWait : public std::enable_shared_from_this<CallbackWait> {
public:
    static constexpr std::chrono::minutes kDefaultTimeout { 10 };

    static std::shared_ptr<CallbackWait> start(std::chrono::milliseconds timeout, QString timeoutMessage);

    // The URL, or the error that ended the wait.
    QCoro::Task<QUrl> result();
    void resolve(const QUrl& url);
    void fail(std::exception_ptr error);
    bool isFinished() const { return m_finished; }

private:
    using Outcome = std::variant<QUrl, std::exception_ptr>;
    CallbackWait() = default;
    void finish(Outcome outcome);

    network::detail::ResumeOnce<Outcome> m_outcome;
    std::function<void(Outcome)> m_resume;
    std::unique_ptr<QTimer> m_timer;
    bool m_finished = false;
};

// The one pending wait of a kind of sign-in, with what its callback must match. A newer wait
// replaces the pending one, which fails; the time limit can be shortened for tests. Main thread.
template <typename Match> class PendingCallback {
public:
    bool isWaiting() const { return m_pending.has_value(); }
    // What the pending wait's callback must match; nullptr while nothing waits.
    const Match* match() const { return m_pending ? &m_pending->match : nullptr; }
    void setTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout) { m_timeout = timeout; }

    // Fails the pending wait, if any, with `replaced`, then waits for the callback URL.
    QCoro::Task<QUrl> wait(Match match, std::exception_ptr replaced, QString timeoutMessage)
    {
        if (m_pending)
            m_pending->wait->fail(replaced);
        auto wait = CallbackWait::start(m_timeout.value_or(CallbackWait::kDefaultTimeout), timeoutMessage);
        m_pending = Pending { wait, std::move(match) };
        std::exception_ptr failure;
        QUrl url;
        try {
            auto waiting = wait->result();
            url = co_await std::move(waiting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (m_pending && m_pending->wait == wait)
            m_pending.reset();
        if (failure)
            std::rethrow_exception(failure);
        co_return url;
    }

    // Ends the pending wait with its callback URL.
    void resolve(const QUrl& url)
    {
        auto wait = m_pending->wait;
        m_pending.reset();
        wait->resolve(url);
    }

private:
    struct Pending {
        std::shared_ptr<CallbackWait> wait;
        Match match;
    };
    std::optional<Pending> m_pending;
    std::optional<std::chrono::milliseconds> m_timeout;
};

} // namespace velmora::betterauth
