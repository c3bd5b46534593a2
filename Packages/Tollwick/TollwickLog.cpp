#include "Packages/Tollwick/TollwickLog.h"

#include <atomic>

namespace velmora::tollwick {

Q_LOGGING_CATEGORY(lcTollwick, "com.quenrith.tollwick.main")

namespace {
std::atomic<bool> g_enabled { false };
}

bool TollwickLog::isEnabled()
{
    return g_enabled.load();
}

void TollwickLog::setEnabled(bool enabled)
{
    g_enabled.store(enabled);
}

QString TollwickLog::message(const QStringList& values)
{
    QString result;
    for (const QString& value : values)
        result += QLatin1Char(' ') + value;
    return result;
}

QString TollwickLog::baseName(const QString& file)
{
    const QString last = file.section(QLatin1Char('/'), -1);
    const QStringList pieces = last.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.first();
}

void TollwickLog::log(const QStringList& values, const char* file, const char* function)
{
    const QString text = message(values);
    if (!isEnabled())
        return;
    qCInfo(lcTollwick).noquote() << QStringLiteral("%1.%2: %3")
                                        .arg(baseName(QString::fromUtf8(file)), QString::fromUtf8(function),
                                            text);
}

} // namespace velmora::tollwick
