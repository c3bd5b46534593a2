#include "Velmora/App/LaterStartWindow.h"

#include "Platform/Desktop/SessionBusConnection.h"
#include "Platform/Foundation/SessionBusWatch.h"
#include "Velmora/App/LaterStartNotice.h"
#include "Velmora/App/MenuBarMenu.h"
#include "Velmora/App/StoreFailureDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>
#include <utility>

namespace velmora::app {

LaterStartWindow::LaterStartWindow(LaterStartNotice& notice, QWidget* parent)
    : QDialog(parent)
    , m_notice(notice)
{
    setWindowTitle(QGuiApplication::applicationDisplayName());
    setWindowIcon(applicationImage(QStringLiteral("velmora")));
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignTop);
    m_text = new QLabel(this);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A sentence on a line or two, not a tall narrow column: the no-answer sentence on one line. Measured
    // in Latin letters: a CJK font's average width is a full-width glyph's, which would leave a short
    // Chinese sentence half the window.
    m_text->setMinimumWidth(m_text->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 56);
    auto* buttons = new QDialogButtonBox(this);
    m_button = buttons->addButton(QString(), QDialogButtonBox::RejectRole);
    m_button->setDefault(true);
    m_button->setAutoDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &LaterStartWindow::reject);
    auto* message = new QHBoxLayout;
    message->addWidget(m_icon);
    message->addWidget(m_text, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(message);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(&m_notice, &LaterStartNotice::changed, this, &LaterStartWindow::follow);
    follow();
}

void LaterStartWindow::reject()
{
    // Return, Escape, the button and the window's close all come here: the notice decides what it means.
    m_notice.answer();
}

void LaterStartWindow::follow()
{
    const auto state = m_notice.state();
    if (state == LaterStartNotice::State::Quiet) {
        hide();
        return;
    }
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    const QStyle::StandardPixmap icon = state == LaterStartNotice::State::Waiting
        ? QStyle::SP_MessageBoxInformation
        : state == LaterStartNotice::State::NoAnswer ? QStyle::SP_MessageBoxWarning
                                                     : QStyle::SP_MessageBoxCritical;
    m_icon->setPixmap(style()->standardIcon(icon, nullptr, this).pixmap(size));
    m_text->setText(m_notice.text());
    m_button->setText(m_notice.buttonText());
    setAccessibleDescription(m_notice.text());
    if (!isVisible()) {
        show();
        raise();
        activateWindow();
    }
    m_button->setFocus();
}

void askTheSessionBusBeforeTheFirstWidget()
{
    static bool asked = false;
    if (std::exchange(asked, true))
        return;
    desktop::useSessionBusAsFound(foundation::SessionBusWatch::shared().check());
}

desktop::SingleInstance::Role startOrHandOver(
    desktop::SingleInstance& instance, const QStringList& arguments, const QString& startupId)
{
    using Role = desktop::SingleInstance::Role;
    LaterStartNotice notice;
    // Only once there is something to show: most later starts end within moments, unseen.
    std::unique_ptr<LaterStartWindow> window;
    QObject::connect(&instance, &desktop::SingleInstance::waitingForBusyInstance, &notice, [&] {
        notice.instanceBusy();
        std::fprintf(stderr, "velmora: %s\n", qPrintable(notice.text()));
        if (hasDisplay() && !window) {
            askTheSessionBusBeforeTheFirstWidget();
            window = std::make_unique<LaterStartWindow>(notice);
        }
    });
    QObject::connect(
        &notice, &LaterStartNotice::stopWaitingRequested, &instance, &desktop::SingleInstance::stopWaiting);
    const Role role = instance.start(arguments, startupId);
    QObject::disconnect(&instance, nullptr, &notice, nullptr);
    switch (role) {
    case Role::Primary:
    case Role::HandedOver:
    case Role::Alone:
        notice.settled();
        return role;
    case Role::NoAnswer:
        if (notice.stoppedWaiting())
            return role;
        notice.noAnswer(instance.waited());
        std::fprintf(stderr, "%s\n", qPrintable(notice.text()));
        break;
    case Role::Failed:
        // The lock file or its folder cannot be used: this start cannot tell whether the program runs, and
        // must not become a second instance.
        notice.cannotStart(instance.localizedErrorString());
        std::fprintf(stderr, "velmora: %s\n", qPrintable(notice.text()));
        break;
    }
    if (!hasDisplay())
        return role;
    if (!window) {
        askTheSessionBusBeforeTheFirstWidget();
        window = std::make_unique<LaterStartWindow>(notice);
    }
    QEventLoop read;
    QObject::connect(&notice, &LaterStartNotice::dismissed, &read, &QEventLoop::quit);
    read.exec();
    return role;
}

} // namespace velmora::app
