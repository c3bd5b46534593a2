#include "Platform/Foundation/Paths.h"

#include <QDir>
#include <QFile>

namespace velmora::foundation::Paths {

namespace {

QString xdgDir(const char* variable, const char* fallbackBelowHome)
{
    QString base = qEnvironmentVariable(variable);
    // The base directory specification says relative paths are invalid and must be ignored.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackBelowHome);
    const QString dir = QDir::cleanPath(base + QStringLiteral("/velmora"));
    if (!QDir(dir).exists()) {
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return dir;
}

} // namespace

QString configDir()
{
    return xdgDir("XDG_CONFIG_HOME", ".config");
}
QString dataDir()
{
    return xdgDir("XDG_DATA_HOME", ".local/share");
}
QString cacheDir()
{
    return xdgDir("XDG_CACHE_HOME", ".cache");
}

} // namespace velmora::foundation::Paths
