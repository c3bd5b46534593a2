/*
 * Reads values out of callback URLs and lets a coroutine wait for such a URL under a time limit.
 * The URL, an error and the timer all end in finish, where the first to arrive wins and wakes the
 * coroutine in result.
 */
#include "BetterAuth/CallbackWait.h"

#include "BetterAuth/BetterAuthError.h"

namespace velmora::betterauth {

std::optional<QString> callbackQueryValue(const QUrl& url, const QString& name, bool plusIsSpace)
{
    // Splitting the encoded text keeps an escaped "&" or "=" inside its value; decoding comes
    // after.
    const QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty())
        return std::nullopt;
    for (const QString& item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString key = QUrl::fromPercentEncoding(item.left(equals < 0 ? item.size() : equals).toUtf8());
        if (key != name)
            continue;
        if (equals < 0)
            return std::nullopt;
        QByteArray value = item.mid(equals + 1).toUtf8();
        // Must precede percent-decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a
        // b+c".
        if (plusIsSpace)
            value.replace('+', ' ');
        return QUrl::fromPercentEncoding(value);
    }
    return std::nullopt;
}

std::shared_ptr<CallbackWait> CallbackWait::start(std::chrono::milliseconds timeout, QString timeoutMessage)
{
    std::shared_ptr<CallbackWait> wait(new CallbackWait);
    wait->m_resume = wait->m_outcome.resumer();
    wait->m_timer = std::make_unique<QTimer>();
    wait->m_timer->setSingleShot(true);
    // The wait owns the timer, so a strong pointer in the handler would keep both alive in a
    // cycle.
    std::weak_ptr<CallbackWait> weak = wait;
    QObject::connect(wait->m_timer.get(), &QTimer::timeout, [weak, timeoutMessage] {
        if (auto self = weak.lock())
            self->fail(std::make_exception_ptr(
                BrowserSignInError(BrowserSignInError::Reason::TimedOut, timeoutMessage)));
    });
    wait->m_timer->start(timeout);
    return wait;
}

QCoro::Task<QUrl> CallbackWait::result()
{
    // The awaited outcome is a member, so the coroutine keeps the object alive even if every other
    // owner lets go.
    auto keep = shared_from_this();
    Outcome outcome = co_await m_outcome;
    if (auto* error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    co_return std::get<QUrl>(outcome);
}

void CallbackWait::resolve(const QUrl& url)
{
    finish(url);
}

void CallbackWait::fail(std::exception_ptr error)
{
    finish(std::move(error));
}

void CallbackWait::finish(Outcome outcome)
{
    if (m_finished)
        return;
    // Set before resuming, so a call made by the woken coroutine finds the wait already finished.
    // Later results are dropped silently.
    m_finished = true;
    m_timer->stop();
    auto resume = std::move(m_resume);
    resume(std::move(outcome));
}

} // namespace velmora::betterauth
