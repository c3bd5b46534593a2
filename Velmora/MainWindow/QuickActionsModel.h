#pragma once

#include "Velmora/MainWindow/QuickActionsHost.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace velmora::mainwindow {

// The keyboard-driven command palette of the chat screen, without its widgets: the entries of each
// level, the search filter, the selection, and the key table of its key monitor. Every action goes
// to the host; the palette itself only opens, changes level and closes. Main thread.
class QuickActionsModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool presented READ isPresented WRITE setPresented NOTIFY presentedChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(int selection READ selection WRITE setSelection NOTIFY selectionChanged)
public:
    enum class Mode { Root, RunWithAgent, NewChatWithAgent };
    enum class Group { Message, Clipboard, Agent, Session, Danger };

    struct Item {
        // Stable across rebuilds of an unchanged list: rows and scrolling are keyed by it.
        QString id;
        QString title;
        std::optional<QString> subtitle;
        QString systemImage;
        std::optional<QString> keyHint;
        Group group = Group::Message;
        std::optional<Mode> opensSubmenu;
        std::function<void()> action;
    };

    explicit QuickActionsModel(QuickActionsHost& host, QObject* parent = nullptr);

    // Showing resets the palette: the requested mode, an empty query, the first entry selected.
    bool isPresented() const { return m_presented; }
    void setPresented(bool presented);
    // The level the palette opens in (the chat screen always asks for the root).
    Mode mode() const { return m_mode; }
    void setMode(Mode mode) { m_mode = mode; }
    // Opens the palette in the root level, or closes it when it is open.
    void toggle();

    Mode currentMode() const { return m_currentMode; }
    QString query() const { return m_query; }
    void setQuery(const QString& query);
    int selection() const { return m_selection; }
    void setSelection(int selection);

    // Built anew on every call, as the draft, the input and the bots may have changed.
    std::vector<Item> rootItems();
    std::vector<Item> botItems(Mode level);
    std::vector<Item> visibleItems();

    // The section title above visible entry `index`: only at the root while not searching, where the
    // group changes.
    std::optional<QString> sectionTitle(int index, const std::vector<Item>& visible) const;
    // The line above the bots of a level while not searching.
    std::optional<QString> levelHeader() const;
    static QString groupTitle(Group group);

    // The key monitor: true when the key was consumed (it then reaches neither a shortcut nor a text
    // field). Ctrl stands for the Command key; Shift or Alt with Ctrl for Option in the copy and paste
    // chords, which the desktop's own hot keys hold with Alt.
    bool handleKey(int key, Qt::KeyboardModifiers modifiers);
    // Whether handleKey would consume the key, without doing anything: shortcuts are matched before
    // the key press arrives, and a consumed key must not fire one.
    bool consumesKey(int key, Qt::KeyboardModifiers modifiers);

    // Runs the selected visible entry, as Return does; nothing when the selection is outside the list.
    void runSelected();
    void enterLevel(Mode level);
    void close();

    // The visible list may have changed from outside (the chat's input): keep the selection on it.
    void refresh();

Q_SIGNALS:
    void presentedChanged(bool presented);
    void queryChanged(const QString& query);
    void selectionChanged(int selection);
    void currentModeChanged();
    // The visible list may differ: rebuild the rows.
    void itemsChanged();

private:
    std::function<void()> keyCommand(int key, Qt::KeyboardModifiers modifiers);
    void clampSelection();
    // Starts an operation on the next turn of the event loop, after the palette began to close.
    void later(std::function<void()> operation);
    void sendEntry(const QString& draft);
    void sendDraft();
    void regenerate();
    void runWithBot(const storage::GPTConversation& bot);
    void switchToBot(const storage::GPTConversation& bot);
    QString trimmedDraft() const;

    QuickActionsHost& m_host;
    bool m_presented = false;
    Mode m_mode = Mode::Root;
    Mode m_currentMode = Mode::Root;
    QString m_query;
    int m_selection = 0;
    int m_visibleCount = 0;
};

} // namespace velmora::mainwindow
