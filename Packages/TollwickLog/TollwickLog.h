#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <atomic>

namespace velmora::tollwicklog {

// The updater's log: category "com.quenrith.tollwick.main", lines "<file>.<operation>: <message>".
Q_DECLARE_LOGGING_CATEGORY(lcTollwickLog)

namespace detail {
// Each value after one blank.
QString message(const QStringList& values);
// The file's last path component up to its first point.
QString baseName(const QString& file);
// Writes the line while `enabled` is on.
void write(
    const std::atomic<bool>& enabled, const QStringList& values, const char* file, const char* function);
} // namespace detail

// The log with a switch of its own per `Owner`: the updater switches its log on at launch, while
// tools that use this module keep theirs off, and neither switch moves the other.
template <typename Owner> class SwitchedLog {
public:
    static bool isEnabled() { return s_enabled.load(); }
    static void setEnabled(bool enabled) { s_enabled.store(enabled); }
    static void log(const QStringList& values, const char* file, const char* function)
    {
        detail::write(s_enabled, values, file, function);
    }
    static QString message(const QStringList& values) { return detail::message(values); }
    static QString baseName(const QString& file) { return detail::baseName(file); }

private:
    static inline std::atomic<bool> s_enabled { false };
};

// The module's own log, off unless a tool switches it on.
using TollwickLog = SwitchedLog<struct ModuleLogOwner>;

} // namespace velmora::tollwicklog
