#pragma once

#include "Platform/Desktop/DesktopTypes.h"
#include "Velmora/QuickCommand/CMDKViewModel.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QAction;

namespace velmora::quickcommand {

// The panel's two text fields.
enum class FocusField { command, nextCommand };

// The rows of the line difference for a list view: one row per line, its kind under Qt::UserRole.
class CMDKRowsModel final : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int TypeRole = Qt::UserRole;

    explicit CMDKRowsModel(CMDKViewModel& viewModel, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    CMDKViewModel& m_viewModel;
    QList<CMDKViewModel::DiffString> m_rows;
};

// What the panel shows: the instruction field; once an answer arrives the coloured rows (at most 400 px
// high, then scrolling); once it has ended Apply (Ctrl+Return), Copy (Ctrl+C) and the follow-up field.
class CMDKView final : public QWidget {
    Q_OBJECT
public:
    explicit CMDKView(CMDKViewModel& viewModel, QWidget* parent = nullptr);

    static constexpr int kContentWidth = 300;
    static constexpr int kMaxRowsHeight = 400;

    QLineEdit* commandField() const { return m_command; }
    QLineEdit* nextCommandField() const { return m_nextCommand; }
    QListView* rowsView() const { return m_rows; }
    QPushButton* applyButton() const { return m_apply; }
    QPushButton* copyButton() const { return m_copy; }
    QLabel* errorLabel() const { return m_error; }
    void setFocusField(FocusField field);

Q_SIGNALS:
    void applyRequested();
    void copyRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void updateRowsHeight();

    CMDKViewModel& m_viewModel;
    CMDKRowsModel* m_rowsModel = nullptr;
    QLineEdit* m_command = nullptr;
    QLabel* m_error = nullptr;
    QListView* m_rows = nullptr;
    QWidget* m_actions = nullptr;
    QPushButton* m_apply = nullptr;
    QPushButton* m_copy = nullptr;
    QLineEdit* m_nextCommand = nullptr;
    QAction* m_applyAction = nullptr;
    QAction* m_copyAction = nullptr;
    bool m_actionsWereShown = false;
};

// The floating panel: frameless, kept above other windows, shown at the pointer. X11 has no panel that
// takes keys without activating, so it is activated when shown and closes (and starts over) when it
// loses activation.
class CMDKWindow final : public QWidget {
    Q_OBJECT
public:
    explicit CMDKWindow(CMDKViewModel& viewModel);

    CMDKView* view() const { return m_view; }
    // The window that was active before the panel showed: Apply gives the focus back to it.
    desktop::WindowId previousWindow() const { return m_previousWindow; }

Q_SIGNALS:
    void deactivated();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    CMDKView* m_view = nullptr;
    bool m_translucent = false;
    desktop::WindowId m_previousWindow = 0;
};

// Owns the panel, its view and its view model; one for the process. Nothing in the program opens the
// panel: an opener sets the view model's context, shows window() and activates it.
class CMDKWindowController final : public QObject {
    Q_OBJECT
public:
    static CMDKWindowController& shared();

    CMDKWindowController();
    ~CMDKWindowController() override;

    CMDKViewModel& viewModel() { return m_viewModel; }
    // The panel, built on first use.
    CMDKWindow* window();
    // Resets the view model and hides the panel (it is kept for the next time).
    void close();

    // The rewrite to the clipboard, the panel stays.
    void copy();
    // The rewrite to the clipboard, the panel closed, the earlier window activated again and, once it
    // is active, Ctrl+V typed into it 0.1 s later.
    void apply();

    // How long Apply waits for the earlier window to become active again.
    static constexpr std::chrono::milliseconds kPasteDelay { 100 };
    static constexpr std::chrono::milliseconds kActivationWait { 1000 };

private:
    void loadWindow();
    void windowDidResignKey();
    void pasteWhenActive(desktop::WindowId window, std::chrono::milliseconds waited);

    CMDKViewModel m_viewModel;
    QPointer<CMDKWindow> m_window;
};

} // namespace velmora::quickcommand
