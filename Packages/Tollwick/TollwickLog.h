#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

namespace velmora::tollwick {

// The updater's log: category "com.quenrith.tollwick.main", lines "<file>.<operation>: <message>".
// Off until the application switches it on at launch.
Q_DECLARE_LOGGING_CATEGORY(lcTollwick)

class TollwickLog {
public:
    static bool isEnabled();
    static void setEnabled(bool enabled);
    // The message is each value after one blank; `file` is a source path whose base name leads
    // the line.
    static void log(const QStringList& values, const char* file, const char* function);
    static QString message(const QStringList& values);
    static QString baseName(const QString& file);
};

} // namespace velmora::tollwick
