/*
 * Runs an external tool as a coroutine, collecting its output and turning a failed start or a bad
 * ending into a ProcessError. launchAsync gathers both streams through signal handlers while it
 * waits, then judges the exit; the error takes its message from ProcessSpec::description().
 */
#include "Packages/Tollwick/ProcessLauncher.h"

#include <QCoroProcess>
#include <QProcess>
#include <QStringDecoder>

namespace velmora::tollwick {

namespace {
QString utf8OrNull(const QByteArray& bytes)
{
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return {};
    // Null is reserved for invalid UTF-8, so valid but empty output must become an empty string
    // that is not null.
    return text.isNull() ? QStringLiteral("") : text;
}

QString quoted(const QString& element)
{
    if (element.isEmpty())
        return QStringLiteral("\"\"");
    if (element.contains(QLatin1Char(' ')))
        return QLatin1Char('"') + element + QLatin1Char('"');
    return element;
}
} // namespace

// For messages only: launchAsync passes the arguments as a list without a shell, and quotes inside
// an element are not escaped here.
QString ProcessSpec::description() const
{
    QStringList parts { program.isEmpty() ? QStringLiteral("$0") : quoted(program) };
    for (const QString& argument : arguments)
        parts << quoted(argument);
    return parts.join(QLatin1Char(' '));
}

ProcessError::ProcessError(const QString& path)
    : std::runtime_error((path.isEmpty() ? QStringLiteral("No launch path specified")
                                         : QStringLiteral("File not executable: ") + path)
                             .toStdString())
    , m_kind(Kind::notExecutable)
{
}

ProcessError::ProcessError(const ProcessSpec& spec, int status, const QByteArray& out, const QByteArray& err)
    : std::runtime_error(
        QStringLiteral("Failed executing: `%1` (%2).").arg(spec.description()).arg(status).toStdString())
    , m_kind(Kind::execution)
    , m_standardOutput(utf8OrNull(out))
    , m_standardError(utf8OrNull(err))
{
}

QCoro::Task<ProcessOutput> launchAsync(ProcessSpec spec)
{
    QProcess process;
    process.setProgram(spec.program);
    process.setArguments(spec.arguments);
    if (!spec.workingDirectory.isEmpty())
        process.setWorkingDirectory(spec.workingDirectory);
    ProcessOutput output;
    // Both pipes are drained as they fill.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
        [&] { output.standardOutput += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
        [&] { output.standardError += process.readAllStandardError(); });
    // Starting is a fork and exec: waiting for it does not block for long, and a tool that
    // cannot start reports it at once.
    process.start();
    if (!process.waitForStarted())
        throw ProcessError(spec.program);
    auto wrapped = qCoro(process);
    // -1 removes the time limit, so a tool that never ends keeps the caller waiting.
    co_await wrapped.waitForFinished(-1);
    // Picks up bytes still buffered when the process ended, after the last handler call.
    output.standardOutput += process.readAllStandardOutput();
    output.standardError += process.readAllStandardError();
    // The exit status is tested first because the exit code means nothing after a crash.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw ProcessError(spec, process.exitCode(), output.standardOutput, output.standardError);
    co_return output;
}

} // namespace velmora::tollwick
