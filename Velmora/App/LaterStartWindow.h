#pragma once

#include "Platform/Desktop/SingleInstance.h"

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QPushButton;

namespace velmora::app {

class LaterStartNotice;

// A small window that shows a LaterStartNotice: up while the notice has something to say, gone once it
// has not. One button, the default: Return or Escape answer it, as does closing the window.
class LaterStartWindow final : public QDialog {
    Q_OBJECT
public:
    explicit LaterStartWindow(LaterStartNotice& notice, QWidget* parent = nullptr);

    QLabel* textLabel() const { return m_text; }
    QPushButton* button() const { return m_button; }

protected:
    void reject() override;

private:
    void follow();

    LaterStartNotice& m_notice;
    QLabel* m_icon = nullptr;
    QLabel* m_text = nullptr;
    QPushButton* m_button = nullptr;
};

// Asks the session bus, once, before the program's first widget: a stopped or frozen bus daemon still
// accepts connections, and the bus libraries, Qt's own among them as soon as the first widget exists, wait
// for its first word without a time-out. A silent one is left alone until it answers. Main thread.
void askTheSessionBusBeforeTheFirstWidget();

// A later start's way in: becomes the instance, or hands `arguments` over to the running one, saying
// where whoever started it looks what goes on, should that take a while (a window when there is a
// display, and standard error). NoAnswer and Failed have been said by the time it returns, and the window
// read.
desktop::SingleInstance::Role startOrHandOver(
    desktop::SingleInstance& instance, const QStringList& arguments, const QString& startupId);

} // namespace velmora::app
