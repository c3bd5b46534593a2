/*
 * Holds the main window's navigation as two lists, the path and a stack of targets beside it, and
 * posts a notification when the main page is on top. Setting the path queues a look at the stack's
 * top, which runs from the event loop after both lists have been changed. Setting the stack alone
 * queues nothing.
 */
#include "Velmora/MainWindow/Navigation.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"

namespace velmora::mainwindow {

using foundation::diag;

Target Target::main(const storage::GPTConversation& command)
{
    Target target(Kind::Main);
    target.m_command = command;
    return target;
}

Target Target::editCommand(const storage::GPTConversation& command)
{
    Target target(Kind::EditCommand);
    target.m_command = command;
    return target;
}

Target Target::chat(const storage::GPTConversation& command, std::optional<QString> msg, ChatMode mode)
{
    Target target(Kind::Chat);
    target.m_command = command;
    target.m_msg = std::move(msg);
    target.m_mode = mode;
    return target;
}

size_t qHash(const Target& target, size_t seed)
{
    // The flag tells a missing message from an empty one, which value_or turns into the same
    // string.
    return qHashMulti(seed, int(target.kind()), target.msg().value_or(QString()), target.msg().has_value(),
        int(target.mode()));
}

PathManager::PathManager(QObject* parent)
    : QObject(parent)
{
    // The path's observers hear its current value first.
    pathWillChange();
}

PathManager& PathManager::shared()
{
    // Never deleted, so it outlives static destruction at exit.
    static auto* manager = new PathManager();
    return *manager;
}

void PathManager::pathWillChange()
{
    diag(QStringLiteral("top changed"));
    // Looked at once the change that triggered it is complete, the path stack included.
    QMetaObject::invokeMethod(
        this,
        [this] {
            const auto current = top();
            if (current && current->kind() == Target::Kind::Main) {
                diag(QStringLiteral("new to Main"));
                foundation::NotificationCenter::defaultCenter().post(foundation::Notifications::ToMain);
            }
        },
        Qt::QueuedConnection);
}

void PathManager::setPath(QVariantList path)
{
    pathWillChange();
    m_path = std::move(path);
    Q_EMIT pathChanged();
}

void PathManager::setPathStack(QVariantList stack)
{
    m_pathStack = std::move(stack);
    Q_EMIT pathStackChanged();
}

std::optional<Target> PathManager::top() const
{
    // The type is checked first because value() gives a default Target for a foreign element, and
    // that would pass for the main page.
    if (m_pathStack.isEmpty() || m_pathStack.last().metaType() != QMetaType::fromType<Target>())
        return std::nullopt;
    return m_pathStack.last().value<Target>();
}

void PathManager::back()
{
    diag(QStringLiteral("back"));
    if (m_path.isEmpty())
        return;
    QVariantList path = m_path;
    path.removeLast();
    setPath(std::move(path));
    // The stack can be shorter than the path: after toMain on a path of two pages the path holds
    // three and the stack one, so a second back() shortens the path only.
    if (!m_pathStack.isEmpty()) {
        QVariantList stack = m_pathStack;
        stack.removeLast();
        setPathStack(std::move(stack));
    }
}

void PathManager::push(const Target& target)
{
    setPath(m_path + QVariantList { QVariant::fromValue(target) });
    setPathStack(m_pathStack + QVariantList { QVariant::fromValue(target) });
}

void PathManager::toMain(const storage::GPTConversation& command)
{
    const QVariant main = QVariant::fromValue(Target::main(command));
    // Emptied before the path changes, so observers of pathChanged do not see the old targets on
    // top; the queued look finds the main page set below.
    setPathStack({});
    setPath(m_path + QVariantList { main });
    setPathStack({ main });
}

} // namespace velmora::mainwindow
