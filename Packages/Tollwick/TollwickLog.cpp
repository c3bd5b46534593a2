/*
 * Writes the updater's log lines to a Qt logging category, behind one process-wide switch that
 * starts off and is read on each log() call.
 */
#include "Packages/Tollwick/TollwickLog.h"

#include "Packages/TollwickLog/TollwickLog.h"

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

// The lines are the separate log module's; only the switch is the updater's own.
QString TollwickLog::message(const QStringList& values)
{
    return tollwicklog::TollwickLog::message(values);
}

QString TollwickLog::baseName(const QString& file)
{
    return tollwicklog::TollwickLog::baseName(file);
}

void TollwickLog::log(const QStringList& values, const char* file, const char* function)
{
    const QString text = message(values);
    if (!isEnabled())
        return;
    // The three-argument arg() fills all places in one pass, so a message containing "%2" is
    // printed as it is. noquote() keeps Qt from adding quotes and escapes.
    qCInfo(lcTollwick).noquote() << QStringLiteral("%1.%2: %3")
                                        .arg(baseName(QString::fromUtf8(file)), QString::fromUtf8(function),
                                            text);
}

} // namespace velmora::tollwick
