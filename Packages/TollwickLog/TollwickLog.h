#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

namespace velmora::tollwicklog {

// The same log as the updater's own: category "com.quenrith.tollwick.main", lines
// "<file>.<operation>: <message>", written only while switched on.
Q_DECLARE_LOGGING_CATEGORY(lcTollwickLog)

class TollwickLog {
public:
    static bool isEnabled();
    static void setEnabled(bool enabled);
    static void log(const QStringList& values, const char* file, const char* function);
    // Each value after one blank.
    static QString message(const QStringList& values);
    // The file's last path component up to its first point.
    static QString baseName(const QString& file);
};

} // namespace velmora::tollwicklog
