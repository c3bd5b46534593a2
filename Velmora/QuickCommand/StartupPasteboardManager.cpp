#include "Velmora/QuickCommand/StartupPasteboardManager.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/QuickCommand/SystemText.h"
#include "Velmora/QuickCommand/TypingInPlace.h"

namespace velmora::quickcommand {

using foundation::contentForLog;
using foundation::diag;

StartupPasteboardManager::StartupPasteboardManager(
    desktop::Desktop* desktop, TypingInPlace* typing, QObject* parent)
    : QObject(parent)
    , m_desktop(desktop)
    , m_typing(typing)
{
}

StartupPasteboardManager& StartupPasteboardManager::shared()
{
    static auto* manager = new StartupPasteboardManager();
    return *manager;
}

desktop::Desktop& StartupPasteboardManager::desktop() const
{
    return m_desktop ? *m_desktop : desktop::Desktop::shared();
}

TypingInPlace& StartupPasteboardManager::typingInPlace() const
{
    return m_typing ? *m_typing : TypingInPlace::shared();
}

bool StartupPasteboardManager::capture(Completion completion)
{
    if (m_capturing) {
        diag(QStringLiteral("[StartupPB] a capture is still running; this one is dropped"));
        return false;
    }
    if (typingInPlace().usesClipboard()) {
        diag(QStringLiteral("[StartupPB] typing in place is using the clipboard; this capture is dropped"));
        return false;
    }
    m_capturing = true;
    desktop::Desktop& d = desktop();

    // Without the accessibility bus the capture goes through the clipboard. The bus is switched on
    // for the whole session only from the onboarding sheet, when the user asks for it.
    const FrontmostAppInfo app = frontmostAppInfo(d);
    diag(QStringLiteral("[StartupPB] frontmost before copy: ") + app.bundleId.value_or(QStringLiteral("?"))
        + QStringLiteral(" / ") + app.name.value_or(QStringLiteral("?")));
    currentSourceBundleId = app.bundleId;
    currentSourceAppName = app.name;

    auto state = std::make_shared<Capture>();
    state->saved = d.clipboard().snapshot();
    state->savedText = state->saved.text();
    state->completion = std::move(completion);
    diag(QStringLiteral("oldClip ")
        + (state->savedText ? contentForLog(*state->savedText) : QStringLiteral("nil")));

    axSelectedText(d, kSelectionReadTimeout, this, [this, state](std::optional<QString> text) {
        if (text && !text->isEmpty()) {
            // The clipboard was never touched: nothing to put back.
            finish(state, std::move(text), /*restore=*/false);
            return;
        }
        copyAndRead(state);
    });
    return true;
}

void StartupPasteboardManager::copyAndRead(std::shared_ptr<Capture> capture)
{
    // A copy that could not be typed reads like an application that copied nothing.
    sendCopyShortcut(desktop());
    desktop().scheduler().after(kFirstRead, this, [this, capture] { readPasteboard(0, capture); });
}

void StartupPasteboardManager::readPasteboard(int attempt, std::shared_ptr<Capture> capture)
{
    const std::optional<QString> text = desktop().clipboard().text();
    const bool sameOld = capture->savedText && text && *text == *capture->savedText;
    const bool succeeded = text && !text->isEmpty() && !sameOld;
    diag(QStringLiteral("[StartupPB] attempt=%1 got=%2 sameOld=%3")
             .arg(attempt)
             .arg(text ? text->size() : 0)
             .arg(sameOld ? QStringLiteral("true") : QStringLiteral("false")));
    if (succeeded) {
        finish(capture, text, /*restore=*/true);
        return;
    }
    if (attempt <= kLastRetriedRead) {
        desktop().scheduler().after(
            kReadInterval, this, [this, attempt, capture] { readPasteboard(attempt + 1, capture); });
        return;
    }
    finish(capture, std::nullopt, /*restore=*/true);
}

void StartupPasteboardManager::finish(
    const std::shared_ptr<Capture>& capture, std::optional<QString> text, bool restore)
{
    if (capture->completion)
        capture->completion(std::move(text));
    // Every format the user had goes back, not only its text: an image or a file list on the
    // clipboard survives the capture, and so does an empty clipboard. A clipboard whose owner gave
    // nothing is unknown, not empty: putting "nothing" back would wipe what the user copied.
    if (restore && capture->saved.unreadable)
        diag(QStringLiteral(
            "[StartupPB] the clipboard could not be read before the copy; it is left as it is"));
    else if (restore)
        desktop().clipboard().restore(capture->saved);
    m_capturing = false;
}

} // namespace velmora::quickcommand
