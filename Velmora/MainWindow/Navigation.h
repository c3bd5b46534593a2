#pragma once

#include "Velmora/Storage/Persistence.h"

#include <QHashFunctions>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>

namespace velmora::mainwindow {

// How a chat target is opened: a normal chat, or a try-out of a command before it is saved.
enum class ChatMode { Normal, Trial };

// A page of the main window that views push on the navigation model.
class Target {
public:
    enum class Kind { Main, EditCommand, Chat, Setting, AddCommand, Playground };

    Target() = default; // the main page without a bot

    // A null bot handle means "no bot".
    static Target main(const storage::GPTConversation& command = {});
    static Target editCommand(const storage::GPTConversation& command);
    static Target chat(const storage::GPTConversation& command, std::optional<QString> msg, ChatMode mode);
    static Target setting() { return Target(Kind::Setting); }
    static Target addCommand() { return Target(Kind::AddCommand); }
    static Target playground() { return Target(Kind::Playground); }

    Kind kind() const { return m_kind; }
    const storage::GPTConversation& command() const { return m_command; }
    const std::optional<QString>& msg() const { return m_msg; }
    ChatMode mode() const { return m_mode; }

    // Same page and payload: bots compared as objects (the same stored bot).
    friend bool operator==(const Target& a, const Target& b)
    {
        return a.m_kind == b.m_kind && a.m_command == b.m_command && a.m_msg == b.m_msg
            && a.m_mode == b.m_mode;
    }

private:
    explicit Target(Kind kind)
        : m_kind(kind)
    {
    }

    Kind m_kind = Kind::Main;
    storage::GPTConversation m_command;
    std::optional<QString> m_msg;
    ChatMode m_mode = ChatMode::Normal;
};

// Equal targets hash alike; the bot is left out (its identifier changes when it is first saved).
size_t qHash(const Target& target, size_t seed = 0);

// The navigation model of the main window: the pages pushed so far. It announces "toMain" whenever the
// top of its stack becomes the main page. Main thread; one process-wide instance.
class PathManager final : public QObject {
    Q_OBJECT
public:
    explicit PathManager(QObject* parent = nullptr);

    static PathManager& shared();

    // The navigation path (Target values) and the targets pushed beside it.
    const QVariantList& path() const { return m_path; }
    void setPath(QVariantList path);
    const QVariantList& pathStack() const { return m_pathStack; }
    void setPathStack(QVariantList stack);

    // The last pushed target; none when nothing is pushed or the last element is not a target.
    std::optional<Target> top() const;

    void back();
    void push(const Target& target);
    // Makes the main page (with the bot, or none) the only pushed target.
    void toMain(const storage::GPTConversation& command = {});

Q_SIGNALS:
    void pathChanged();
    void pathStackChanged();

private:
    // Every new path, before it is stored.
    void pathWillChange();

    QVariantList m_path;
    QVariantList m_pathStack;
};

} // namespace velmora::mainwindow

Q_DECLARE_METATYPE(velmora::mainwindow::Target)
