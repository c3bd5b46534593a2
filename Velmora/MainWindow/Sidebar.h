#pragma once

#include <QWidget>

#include <functional>

class QItemSelection;
class QListView;
class QToolButton;

namespace velmora::mainwindow {

class BotStore;
class BotListModel;

// The left column: the bots, newest first, bound to the store's selection, with a menu to add a blank
// bot or one from a template and a context menu (also on the Menu key and Shift+F10) to delete one.
class Sidebar final : public QWidget {
    Q_OBJECT
public:
    Sidebar(BotStore* store, std::function<void()> openTemplatePicker, QWidget* parent = nullptr);

    QListView* list() const { return m_list; }
    QToolButton* addButton() const { return m_addButton; }
    BotListModel* model() const { return m_model; }

private:
    void selectionFromStore();
    void selectionFromList(const QItemSelection& added);
    void showContextMenu(const QPoint& at);

    BotStore* m_store;
    BotListModel* m_model;
    QListView* m_list;
    QToolButton* m_addButton;
    bool m_syncing = false;
};

} // namespace velmora::mainwindow
