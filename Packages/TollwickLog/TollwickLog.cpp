/*
 * Turns a list of values, a source path and a function name into one info line, and formats
 * nothing while the caller's switch is off.
 */
#include "Packages/TollwickLog/TollwickLog.h"

namespace velmora::tollwicklog {

Q_LOGGING_CATEGORY(lcTollwickLog, "com.quenrith.tollwick.main")

namespace detail {

QString message(const QStringList& values)
{
    QString result;
    for (const QString& value : values)
        result += QLatin1Char(' ') + value;
    return result;
}

QString baseName(const QString& file)
{
    // Empty pieces are skipped, so "a/.b.c" gives "b".
    const QStringList pieces = file.section(QLatin1Char('/'), -1).split(QLatin1Char('.'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.first();
}

void write(
    const std::atomic<bool>& enabled, const QStringList& values, const char* file, const char* function)
{
    if (!enabled.load())
        return;
    // This form of arg() fills the places in one pass, so a "%1" inside a value stays as written.
    qCInfo(lcTollwickLog).noquote() << QStringLiteral("%1.%2: %3")
                                           .arg(baseName(QString::fromUtf8(file)),
                                               QString::fromUtf8(function), message(values));
}

} // namespace detail

} // namespace velmora::tollwicklog
