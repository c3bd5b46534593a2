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

} // namespace velmora::betterauth
