#include "Platform/Foundation/Plugins.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPluginLoader>

#include <mutex>

namespace velmora::foundation::Plugins {

namespace {

struct Loaded {
    QObject* object = nullptr;
    QString failure;
};

// Whether `path` lies inside `folder` (both canonical).
bool isInside(const QString& path, const QString& folder)
{
    return !folder.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}

} // namespace

QString folder()
{
    QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (program.isEmpty() && QCoreApplication::instance())
        program = QCoreApplication::applicationFilePath();
    // The build tree's programs sit in folders of their own (the program's, each test's): they all
    // share the build tree's plugins, and nothing outside it ever loads them.
    const QString buildTree = QFileInfo(QStringLiteral(VELMORA_BUILD_TREE)).canonicalFilePath();
    if (isInside(program, buildTree))
        return QStringLiteral(VELMORA_PLUGIN_BUILD_DIR);
    return QDir::cleanPath(QFileInfo(program).absolutePath() + QStringLiteral("/../lib/velmora"));
}

QObject* instance(const char* fileStem, QString* failure)
{
    const QString name = QString::fromLatin1(fileStem);
    static std::mutex mutex;
    static QHash<QString, Loaded> loaded;
    const std::lock_guard lock(mutex);
    auto it = loaded.find(name);
    if (it == loaded.end()) {
        Loaded result;
        const QString path = folder() + QLatin1Char('/') + name + QStringLiteral(".so");
        QPluginLoader loader(path);
        // Objects a plugin made may outlive the loaders (engines deleted at exit): its code stays mapped.
        loader.setLoadHints(QLibrary::PreventUnloadHint);
        result.object = loader.instance();
        if (!result.object) {
            // Qt's message alone ("The shared library was not found.") does not say which file.
            result.failure = QStringLiteral("%1: %2").arg(path, loader.errorString());
        } else if (QCoreApplication::instance()
            && result.object->thread() != QCoreApplication::instance()->thread()) {
            // Made by whichever thread asked first; it belongs to the program, not to that thread.
            result.object->moveToThread(QCoreApplication::instance()->thread());
        }
        it = loaded.insert(name, result);
    }
    if (!it->object && failure)
        *failure = it->failure;
    return it->object;
}

} // namespace velmora::foundation::Plugins
