#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>
#include <stdexcept>

namespace velmora::tollwick {

// A tool to run: its path, arguments and working folder.
struct ProcessSpec {
    QString program;
    QStringList arguments;
    QString workingDirectory;

    // The command line with simple quoting: an element with a space in double quotes, an empty
    // one as "", "$0" without a program.
    QString description() const;
};

struct ProcessOutput {
    QByteArray standardOutput;
    QByteArray standardError;
};

class ProcessError : public std::runtime_error {
public:
    enum class Kind { notExecutable, execution };
    // notExecutable: the tool could not start (path empty, missing or not executable).
    ProcessError(const QString& path);
    // execution: the tool ended with a status other than 0 or by a signal.
    ProcessError(const ProcessSpec& spec, int status, const QByteArray& out, const QByteArray& err);

    Kind kind() const { return m_kind; }
    // Null when the bytes were not valid UTF-8.
    QString standardOutput() const { return m_standardOutput; }
    QString standardError() const { return m_standardError; }
    QString errorDescription() const { return QString::fromUtf8(what()); }

private:
    Kind m_kind;
    QString m_standardOutput;
    QString m_standardError;
};

// Runs the tool and completes when it has ended, with both outputs read while it runs (a tool
// that writes much to either never waits for a reader). Succeeds only for a normal exit with
// status 0.
QCoro::Task<ProcessOutput> launchAsync(ProcessSpec spec);

} // namespace velmora::tollwick
