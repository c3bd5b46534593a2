#pragma once

#include <QProcessEnvironment>

namespace velmora::test {

// This process's environment, for a program whose exit status the test reads: a sanitized build's
// leak report at exit would replace that status.
inline QProcessEnvironment environmentWithoutLeakReport()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("detect_leaks=0"));
    return environment;
}

} // namespace velmora::test
