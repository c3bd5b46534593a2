#pragma once

#include "Platform/Desktop/Scheduler.h"
#include "Velmora/QuickCommand/SystemText.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

namespace velmora::desktop {
class Desktop;
}
namespace velmora::modelaccess {
class ChatGPTAPI;
class ChatStream;
struct ChatStreamResult;
} // namespace velmora::modelaccess

namespace velmora::quickcommand {

// What one run of typing in place needs to know of its bot.
struct TypingRequest {
    QString convId;
    // Builds the bot's chat client when the captured text is known.
    std::function<std::shared_ptr<modelaccess::ChatGPTAPI>()> makeApi;
};

// Answers the text selected in another application inside that application: the selection is sent to
// the bot's model and the streamed answer is pasted in place about three times a second (clipboard
// write, then Ctrl+V), while the stream is mirrored into the chat screen through the
// "TypingInPlaceMirror" notifications. Main thread.
class TypingInPlace final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool typing READ typing NOTIFY typingChanged)
public:
    // From the capture to the clipboard read and the start of the stream.
    static constexpr std::chrono::milliseconds kCaptureDelay { 180 };
    // The paste tick, and the shortest time between two pastes.
    static constexpr std::chrono::milliseconds kPasteInterval { 333 };
    // Between the clipboard write and Ctrl+V.
    static constexpr std::chrono::milliseconds kWriteToPaste { 65 };
    // The longest wait for the target to fetch a pasted chunk before the next one is written.
    static constexpr std::chrono::milliseconds kFetchTimeout { 1000 };
    // The longest wait for an application's accessibility answer.
    static constexpr std::chrono::milliseconds kSelectionReadTimeout { 400 };

    // Without a desktop the shared one is used at each step.
    explicit TypingInPlace(desktop::Desktop* desktop = nullptr, QObject* parent = nullptr);
    ~TypingInPlace() override;

    static TypingInPlace& shared();

    // The edit-mode hot key: captures the selection and, 0.18 s later, streams the answer into place.
    void startTyping(TypingRequest request);
    // Stops the running stream: what arrived since the last paste is still pasted once.
    void cancelTyping();
    // Pastes `text` into the frontmost application after `delay`, one paste at a time in order.
    void pasteText(const QString& text, std::chrono::milliseconds delay);

    bool typing() const { return m_typing; }
    // True from an edit-mode press until its last paste is fetched: meanwhile the clipboard belongs to
    // typing in place, and anything else that copies or restores it would mix its text with ours.
    bool usesClipboard() const { return m_capturesPending > 0 || m_run || !pasteQueueIdle(); }
    bool pasteQueueIdle() const { return !m_pasting && m_jobs.empty(); }

Q_SIGNALS:
    void typingChanged(bool typing);

private:
    struct Run;
    struct PasteJob {
        QString text;
        // Set for the chunks of a run: the paste goes only into the window the run started in.
        std::shared_ptr<Run> run;
    };
    enum class Ending { Finished, Stopped, Failed, Replaced, FocusLost, NoClient };

    desktop::Desktop& desktop() const;
    void captured(TypingRequest request, FrontmostAppInfo app, std::optional<QString> selection);
    QCoro::Task<> stream(std::shared_ptr<Run> run);
    void chunkReceived(const std::shared_ptr<Run>& run, const modelaccess::ChatStreamResult& chunk);
    void tick(const std::shared_ptr<Run>& run);
    // A failed run's mirror end carries why, in the user's words, so the chat shows it.
    void finishRun(std::shared_ptr<Run> run, Ending ending, const std::exception_ptr& failure = nullptr);
    void reportFocusLost(const std::shared_ptr<Run>& run);
    bool focusIsOnTarget(const Run& run);
    void updateTypingLater();
    void setTyping(bool typing);

    void enqueue(PasteJob job);
    void pump();
    void pasteIntoFrontmostApp(PasteJob job);
    void pasteDone();

    desktop::Desktop* m_desktop;
    bool m_typing = false;
    std::shared_ptr<Run> m_run;
    quint64 m_nextRunId = 1;
    // Presses whose selection is still being read or copied.
    int m_capturesPending = 0;

    std::deque<PasteJob> m_jobs;
    bool m_pasting = false;
    std::optional<std::chrono::milliseconds> m_lastPasteAt;
};

} // namespace velmora::quickcommand
