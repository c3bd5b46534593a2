#include "Platform/Foundation/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::foundation::Paths {

namespace {

QString xdgDir(const char* variable, const char* fallbackBelowHome)
{
    QString base = qEnvironmentVariable(variable);
    // The base directory specification says relative paths are invalid and must be ignored.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackBelowHome);
    const QString dir = QDir::cleanPath(base + QStringLiteral("/velmora"));
    makePrivateDir(dir);
    return dir;
}

} // namespace

bool makePrivateDir(const QString& path)
{
    if (!QFileInfo(path).isDir() && !QDir().mkpath(path))
        return false;
    // A folder made by an older version, or by hand, may be open to everyone; one that another
    // user owns (a shared or system folder) is left as it is.
    const QByteArray native = QFile::encodeName(path);
    struct stat status { };
    if (::stat(native.constData(), &status) == 0 && status.st_uid == ::getuid()
        && (status.st_mode & 077) != 0)
        ::chmod(native.constData(), (status.st_mode & 07777 & ~mode_t(077)) | 0700);
    return true;
}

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
