/*
 * Writes diagnostic lines to standard output and masks user content and URL parts before callers
 * put them in such lines.
 */
#include "Platform/Foundation/Log.h"

#include <cstdio>
#include <mutex>

namespace velmora::foundation {

Q_LOGGING_CATEGORY(lcContent, "velmora.content", QtWarningMsg)

void diag(const QString& line)
{
    static std::mutex mutex;
    const QByteArray bytes = line.toUtf8();
    // Covers text, newline and flush together, so lines from two threads cannot mix.
    std::lock_guard lock(mutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString contentForLog(const QString& text)
{
    if (lcContent().isDebugEnabled())
        return text;
    // Counts UTF-16 units: an emoji may add 2.
    return QStringLiteral("<%1 chars>").arg(text.size());
}

QString userForLog(const std::optional<QString>& email)
{
    return email ? contentForLog(*email) : QStringLiteral("<nil>");
}

QString urlForLog(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

} // namespace velmora::foundation
