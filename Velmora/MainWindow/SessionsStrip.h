#pragma once

#include "Velmora/Storage/Persistence.h"

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QScrollArea;

namespace velmora::mainwindow {

class SessionList;

// The top row of the chat screen: a chip for a new session that has not started yet, then one chip per
// session, newest first. A click selects a session; a double click, the context menu (also on the Menu
// key and Shift+F10) or F2 renames it in place; the context menu also archives it or asks to delete it.
class SessionsStrip final : public QWidget {
    Q_OBJECT
public:
    // `requestDelete` asks the chat screen to confirm the deletion of a session.
    SessionsStrip(SessionList& list, std::function<void(const storage::GPTSession&)> requestDelete,
        QWidget* parent = nullptr);

    // The chips in order, the pending chip first when there is one.
    QList<QWidget*> chips() const { return m_chips; }

Q_SIGNALS:
    // The chips were made anew (the sessions, the selection or the rename changed).
    void chipsChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    // `look` is the chip's look (selected or plain).
    QWidget* makeChip(
        const storage::GPTSession& session, const QString& symbol, const QString& title, int look);
    QWidget* makeRenameField(const storage::GPTSession& session);
    void showMenu(QWidget* chip, const storage::GPTSession& session, int position, QPoint at);

    SessionList& m_list;
    std::function<void(const storage::GPTSession&)> m_requestDelete;
    QScrollArea* m_scroll;
    QWidget* m_row;
    QHBoxLayout* m_rowLayout;
    QList<QWidget*> m_chips;
    // The current chip of the last rebuild: "pending", a session's id, or empty.
    QString m_currentKey;
};

} // namespace velmora::mainwindow
