#pragma once

#include "Platform/Desktop/Clipboard.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::desktop {
class Desktop;
}

namespace velmora::quickcommand {

class TypingInPlace;

// Captures the text selected in the frontmost application for a bot's chat hot key: through the
// accessibility interfaces when the application exposes its selection, else by copying it (Ctrl+C) and
// reading the clipboard, whose earlier content is put back afterwards. Main thread.
class StartupPasteboardManager final : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(std::optional<QString> text)>;

    // From the synthesized copy to the first clipboard read, then between reads.
    static constexpr std::chrono::milliseconds kFirstRead { 120 };
    static constexpr std::chrono::milliseconds kReadInterval { 100 };
    // Reads are numbered from 0; up to this number a failed read is followed by another.
    static constexpr int kLastRetriedRead = 2;
    // The longest wait for an application's accessibility answer (a hung application must not hold the
    // hot key up).
    static constexpr std::chrono::milliseconds kSelectionReadTimeout { 400 };

    // Without a desktop the shared one is used at each capture, and likewise the shared typing in place.
    explicit StartupPasteboardManager(
        desktop::Desktop* desktop = nullptr, TypingInPlace* typing = nullptr, QObject* parent = nullptr);

    static StartupPasteboardManager& shared();

    // Starts a capture whose result goes to `completion` (none when nothing was captured). A capture
    // already running makes this press a no-op (answers false; `completion` is not called): two
    // interleaved captures would each restore the other's copy as "the user's clipboard". So does
    // typing in place while it uses the clipboard: its chunks would be read or restored over.
    bool capture(Completion completion);

    // Texts of a pasted capture, kept beside the source for the hand-off's readers; no capture writes
    // them, so they stay empty.
    std::optional<QString> currentPasted;
    std::optional<QString> lastPasted;
    // The application that was frontmost when the latest capture began; kept until the next one.
    std::optional<QString> currentSourceBundleId;
    std::optional<QString> currentSourceAppName;

private:
    struct Capture {
        desktop::ClipboardSnapshot saved;
        std::optional<QString> savedText;
        Completion completion;
    };

    desktop::Desktop& desktop() const;
    TypingInPlace& typingInPlace() const;
    void copyAndRead(std::shared_ptr<Capture> capture);
    void readPasteboard(int attempt, std::shared_ptr<Capture> capture);
    void finish(const std::shared_ptr<Capture>& capture, std::optional<QString> text, bool restore);

    desktop::Desktop* m_desktop;
    TypingInPlace* m_typing;
    bool m_capturing = false;
};

} // namespace velmora::quickcommand
