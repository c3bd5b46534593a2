/*
 * These helpers wrap the desktop layer for work on another application's text. Most act within the
 * call, while the selection read hands its result to a callback.
 */
#include "Velmora/QuickCommand/SystemText.h"

#include "Platform/Desktop/Desktop.h"

namespace velmora::quickcommand {

FrontmostAppInfo frontmostAppInfo(desktop::Desktop& desktop)
{
    const std::optional<desktop::AppInfo> app = desktop.frontmostApp().frontmostApp();
    // The empty result has window 0, which the focus check in TypingInPlace accepts as matching
    // whatever window is active.
    if (!app)
        return {};
    return FrontmostAppInfo { app->bundleId, app->name, app->pid, app->window };
}

void axSelectedText(desktop::Desktop& desktop, std::chrono::milliseconds timeout, QObject* context,
    std::function<void(std::optional<QString>)> done)
{
    if (!desktop.selectedText().isTrusted(false)) {
        // Posting with a zero delay keeps `done` from running inside this call on the path without
        // accessibility.
        desktop.scheduler().after(
            std::chrono::milliseconds(0), context, [done = std::move(done)] { done(std::nullopt); });
        return;
    }
    desktop.selectedText().readSelectedText(
        timeout, context, [done = std::move(done)](std::optional<QString> text) {
            // An empty selection is turned into none, so startTyping falls back to Ctrl+C for it
            // as well.
            if (text && text->isEmpty())
                text.reset();
            done(std::move(text));
        });
}

bool sendCommandKey(desktop::Desktop& desktop, int qtKey)
{
    // Ctrl is what Linux applications take for copy and paste.
    return desktop.keys().send(desktop::KeyChord { qtKey, foundation::Modifier::Control });
}

bool sendCopyShortcut(desktop::Desktop& desktop)
{
    return sendCommandKey(desktop, Qt::Key_C);
}

bool sendPasteShortcut(desktop::Desktop& desktop)
{
    return sendCommandKey(desktop, Qt::Key_V);
}

void writePasteboardString(desktop::Desktop& desktop, const QString& text)
{
    desktop.clipboard().setText(text);
}

} // namespace velmora::quickcommand
