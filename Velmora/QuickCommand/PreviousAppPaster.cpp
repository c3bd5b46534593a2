/*
 * Hands the focus back to the window remembered as active before ours and has typing in place
 * paste a text there. The steps run in order: activate that window, hide ours, then queue the
 * paste after a delay. Null constructor arguments fall back to the shared objects, looked up at
 * each paste.
 */
#include "Velmora/QuickCommand/PreviousAppPaster.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/MainWindow/WindowBridge.h"
#include "Velmora/QuickCommand/TypingInPlace.h"

#include <QWidget>

namespace velmora::quickcommand {

PreviousAppPaster::PreviousAppPaster(
    desktop::Desktop* desktop, TypingInPlace* typing, std::function<void()> hideMainWindow)
    : m_desktop(desktop)
    , m_typing(typing)
    , m_hideMainWindow(std::move(hideMainWindow))
{
    if (!m_hideMainWindow) {
        m_hideMainWindow = [] {
            if (QWidget* window = mainwindow::WindowBridge::shared().mainWindow)
                window->hide();
        };
    }
}

bool PreviousAppPaster::pasteIntoPreviousApplication(const QString& text)
{
    desktop::Desktop& desktop = m_desktop ? *m_desktop : desktop::Desktop::shared();
    auto& frontmost = desktop.frontmostApp();
    const desktop::WindowId window = frontmost.rememberedWindow();
    // Activation comes before hiding, so a failure leaves the main window on screen and the
    // clipboard untouched.
    if (window == 0 || !frontmost.activate(window)) {
        foundation::diag(QStringLiteral("[PASTE] no window to go back to: nothing pasted"));
        return false;
    }
    m_hideMainWindow();
    foundation::diag(QStringLiteral("[PASTE] back to window=0x%1 len=%2")
                         .arg(QString::number(window, 16), QString::number(text.size())));
    TypingInPlace& typing = m_typing ? *m_typing : TypingInPlace::shared();
    typing.pasteText(text, kPasteDelay);
    // True means the paste is scheduled; it has not happened yet.
    return true;
}

} // namespace velmora::quickcommand
