#include "Velmora/QuickCommand/TypingInPlace.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Notifications.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ChatStream.h"
#include "Velmora/QuickCommand/FailureText.h"

#include <QDateTime>

namespace velmora::quickcommand {

using foundation::contentForLog;
using foundation::diag;
namespace N = foundation::Notifications;

namespace {
// Appended to the bot's system prompt ("user input:") so the model answers the text, not chats about it.
const QString kTypingPromptSuffix = QStringLiteral("用户输入：");
// One note-taking application pastes differently; only a log line tells it apart.
const QString kNoteAppBundleId = QStringLiteral("notion-app");

QString orQuestionMark(const std::optional<QString>& value)
{
    return value.value_or(QStringLiteral("?"));
}
} // namespace

// One press of an edit-mode hot key, from the captured text to the last paste.
struct TypingInPlace::Run {
    quint64 id = 0;
    QString convId;
    QString text;
    FrontmostAppInfo app;
    std::shared_ptr<modelaccess::ChatGPTAPI> api;
    // The request's cancel handle, made before the send: a stop while the key is still being read
    // (behind the keyring's unlock prompt) must keep the selection from going out once it is read.
    std::shared_ptr<modelaccess::DataTask> task;
    std::shared_ptr<modelaccess::ChatStream> stream;
    // Receives the stream's signals; dropped at the end so a cancelled stream's last words are not heard.
    std::unique_ptr<QObject> receiver;
    // Answer text received since the last paste.
    QString buffer;
    desktop::Scheduler::TimerId pasteTimer = 0;
    bool ended = false;
    bool focusLost = false;
    bool replaced = false;
};

TypingInPlace::TypingInPlace(desktop::Desktop* desktop, QObject* parent)
    : QObject(parent)
    , m_desktop(desktop)
{
}

TypingInPlace::~TypingInPlace()
{
    // The stream's connections and the queued pastes hold the run; let them go with us.
    if (m_run)
        m_run->receiver.reset();
    m_jobs.clear();
}

TypingInPlace& TypingInPlace::shared()
{
    static auto* typing = new TypingInPlace();
    return *typing;
}

desktop::Desktop& TypingInPlace::desktop() const
{
    return m_desktop ? *m_desktop : desktop::Desktop::shared();
}

// ---- Start ---------------------------------------------------------------------------------------

void TypingInPlace::startTyping(TypingRequest request)
{
    // The running run stops before the new selection is read or copied: its next paste would overwrite
    // that selection, or be what the copy reads.
    if (m_run)
        finishRun(m_run, Ending::Replaced);

    // Without the accessibility bus the selection is read through the clipboard; switching the bus on
    // for the whole session is the onboarding sheet's, at the user's request.
    desktop::Desktop& d = desktop();

    const FrontmostAppInfo app = frontmostAppInfo(d);
    diag(QStringLiteral("[TIP] frontmost before copy: ") + orQuestionMark(app.bundleId)
        + QStringLiteral(" / ") + orQuestionMark(app.name));

    ++m_capturesPending;
    axSelectedText(d, kSelectionReadTimeout, this,
        [this, request = std::move(request), app](std::optional<QString> selection) mutable {
            // Without an accessible selection the application copies it for us; the clipboard
            // is not saved: the answer replaces the selection anyway.
            if (!selection)
                sendCopyShortcut(desktop());
            desktop().scheduler().after(kCaptureDelay, this,
                [this, request = std::move(request), app, selection = std::move(selection)]() mutable {
                    --m_capturesPending;
                    captured(std::move(request), app, std::move(selection));
                });
        });
}

void TypingInPlace::captured(TypingRequest request, FrontmostAppInfo app, std::optional<QString> selection)
{
    QString text;
    if (selection) {
        text = *selection;
    } else {
        text = desktop().clipboard().text().value_or(QString());
        diag(QStringLiteral("newClip ") + contentForLog(text) + QLatin1Char(' ')
            + QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    }
    if (text.isEmpty())
        return;

    // A run still streaming from an earlier press ends here, without pasting its remainder: that would
    // land in the selection this press is about to answer.
    if (m_run)
        finishRun(m_run, Ending::Replaced);

    auto run = std::make_shared<Run>();
    run->id = m_nextRunId++;
    run->convId = request.convId;
    run->text = text;
    run->app = app;
    run->api = request.makeApi ? request.makeApi() : nullptr;
    m_run = run;

    diag(QStringLiteral("asking api ") + contentForLog(text));
    foundation::NotificationCenter::defaultCenter().post(N::TypingInPlaceMirrorStart,
        { { N::Keys::ConvId, run->convId }, { N::Keys::Text, text },
            { N::Keys::SourceBundleId, app.bundleId.value_or(QString()) },
            { N::Keys::SourceAppName, app.name.value_or(QString()) } });
    stream(run);
}

// ---- Stream --------------------------------------------------------------------------------------

QCoro::Task<> TypingInPlace::stream(std::shared_ptr<Run> run)
{
    if (run->ended)
        co_return;
    if (!run->api) {
        finishRun(run, Ending::NoClient);
        co_return;
    }
    setTyping(true);
    run->api->systemPrompt += kTypingPromptSuffix;

    std::shared_ptr<modelaccess::ChatStream> stream;
    std::exception_ptr failure;
    try {
        run->task = std::make_shared<modelaccess::DataTask>();
        auto send = run->api->sendMessageStream(run->text, run->task);
        stream = co_await std::move(send);
    } catch (...) {
        failure = std::current_exception();
    }
    if (run->ended) {
        // Stopped, replaced or abandoned while the request was being made.
        if (stream)
            stream->cancel();
        co_return;
    }
    if (failure) {
        finishRun(run, Ending::Failed, failure);
        co_return;
    }

    run->stream = stream;
    run->buffer.clear();
    diag(QStringLiteral("isNotion ")
        + QLatin1String(run->app.bundleId == kNoteAppBundleId ? "true" : "false"));
    run->pasteTimer = desktop().scheduler().every(kPasteInterval, this, [this, run] { tick(run); });

    run->receiver = std::make_unique<QObject>();
    QObject* receiver = run->receiver.get();
    connect(stream.get(), &modelaccess::ChatStream::chunkReceived, receiver,
        [this, run](const modelaccess::ChatStreamResult& chunk) { chunkReceived(run, chunk); });
    connect(stream.get(), &modelaccess::ChatStream::finished, receiver,
        [this, run] { finishRun(run, Ending::Finished); });
    connect(stream.get(), &modelaccess::ChatStream::failed, receiver,
        [this, run](const std::exception_ptr& error) { finishRun(run, Ending::Failed, error); });
}

void TypingInPlace::chunkReceived(const std::shared_ptr<Run>& run, const modelaccess::ChatStreamResult& chunk)
{
    if (run->ended)
        return;
    QString piece;
    if (!chunk.choices.empty())
        piece = chunk.choices.front().delta.content.value_or(QString());
    if (piece.isEmpty())
        return;
    run->buffer += piece;
    foundation::NotificationCenter::defaultCenter().post(
        N::TypingInPlaceMirrorDelta, { { N::Keys::ConvId, run->convId }, { N::Keys::Delta, piece } });
    diag(QStringLiteral("sentence ") + contentForLog(run->buffer) + QLatin1Char(' ') + contentForLog(piece));
}

void TypingInPlace::tick(const std::shared_ptr<Run>& run)
{
    if (run->ended)
        return;
    if (!focusIsOnTarget(*run)) {
        reportFocusLost(run);
        return;
    }
    // While the target still fetches the previous chunk, the text keeps collecting for the next tick:
    // pastes never pile up, and each holds everything received since the one before.
    if (run->buffer.isEmpty() || !pasteQueueIdle())
        return;
    enqueue(PasteJob { run->buffer, run });
    run->buffer.clear();
}

bool TypingInPlace::focusIsOnTarget(const Run& run)
{
    return run.app.window == 0 || desktop().frontmostApp().activeWindow() == run.app.window;
}

void TypingInPlace::reportFocusLost(const std::shared_ptr<Run>& run)
{
    if (run->focusLost)
        return;
    run->focusLost = true;
    diag(QStringLiteral("[TIP] the target window lost the focus; typing stopped (run %1)").arg(run->id));
    std::erase_if(m_jobs, [&](const PasteJob& job) { return job.run == run; });
    finishRun(run, Ending::FocusLost);
}

void TypingInPlace::cancelTyping()
{
    if (m_run)
        finishRun(m_run, Ending::Stopped);
    updateTypingLater();
}

void TypingInPlace::finishRun(std::shared_ptr<Run> run, Ending ending, const std::exception_ptr& failure)
{
    if (run->ended)
        return;
    run->ended = true;
    if (m_run == run)
        m_run.reset();

    desktop().scheduler().cancel(run->pasteTimer);
    run->pasteTimer = 0;
    QString reason;
    // This may run inside one of the receiver's own slots.
    if (run->receiver)
        run->receiver.release()->deleteLater();
    if (run->stream && !run->stream->isFinished())
        run->stream->cancel();
    else if (run->task)
        run->task->cancel();
    if (run->api) {
        if (run->api->lastTask == run->task)
            run->api->lastTask.reset();
        run->api.reset();
    }

    switch (ending) {
    case Ending::Finished:
    case Ending::Stopped:
        if (!run->buffer.isEmpty() && !run->focusLost)
            enqueue(PasteJob { run->buffer, run });
        break;
    case Ending::Failed: {
        QString forLog;
        reason = failureText(failure, &forLog, foundation::L(QStringLiteral("typing_in_place_failed")));
        diag(QStringLiteral("[TIP] stream error: ") + forLog);
        break;
    }
    case Ending::Replaced:
        // Its queued chunks belong in a selection that is being replaced.
        run->replaced = true;
        std::erase_if(m_jobs, [&](const PasteJob& job) { return job.run == run; });
        break;
    case Ending::FocusLost:
    case Ending::NoClient:
        break;
    }
    run->buffer.clear();
    QVariantMap info { { N::Keys::ConvId, run->convId } };
    if (!reason.isEmpty())
        info.insert(N::Keys::Error, reason);
    foundation::NotificationCenter::defaultCenter().post(N::TypingInPlaceMirrorEnd, info);
    updateTypingLater();
}

void TypingInPlace::updateTypingLater()
{
    // Reflects the state at that moment, so a stop that is followed at once by a new run does not
    // clear the new run's flag.
    desktop().scheduler().after(std::chrono::milliseconds(0), this, [this] { setTyping(m_run != nullptr); });
}

void TypingInPlace::setTyping(bool typing)
{
    if (m_typing == typing)
        return;
    m_typing = typing;
    Q_EMIT typingChanged(typing);
}

// ---- Pastes --------------------------------------------------------------------------------------

void TypingInPlace::pasteText(const QString& text, std::chrono::milliseconds delay)
{
    if (delay.count() <= 0) {
        enqueue(PasteJob { text, nullptr });
        return;
    }
    desktop().scheduler().after(delay, this, [this, text] { enqueue(PasteJob { text, nullptr }); });
}

void TypingInPlace::enqueue(PasteJob job)
{
    m_jobs.push_back(std::move(job));
    pump();
}

void TypingInPlace::pump()
{
    if (m_pasting || m_jobs.empty())
        return;
    const auto now = desktop().scheduler().now();
    if (m_lastPasteAt && now < *m_lastPasteAt + kPasteInterval) {
        m_pasting = true;
        desktop().scheduler().after(*m_lastPasteAt + kPasteInterval - now, this, [this] {
            m_pasting = false;
            pump();
        });
        return;
    }
    PasteJob job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_pasting = true;
    pasteIntoFrontmostApp(std::move(job));
}

void TypingInPlace::pasteIntoFrontmostApp(PasteJob job)
{
    if (job.run && (job.run->focusLost || !focusIsOnTarget(*job.run))) {
        reportFocusLost(job.run);
        pasteDone();
        return;
    }
    writePasteboardString(desktop(), job.text);
    desktop().scheduler().after(kWriteToPaste, this, [this, job = std::move(job)] {
        // A new press took over while the chunk sat on the clipboard; Ctrl+V now would put it into
        // the new selection.
        if (job.run && job.run->replaced) {
            pasteDone();
            return;
        }
        // The focus may have moved during the pause: nothing goes into another window.
        if (job.run && (job.run->focusLost || !focusIsOnTarget(*job.run))) {
            reportFocusLost(job.run);
            pasteDone();
            return;
        }
        sendPasteShortcut(desktop());
        m_lastPasteAt = desktop().scheduler().now();
        const FrontmostAppInfo app = frontmostAppInfo(desktop());
        diag(QStringLiteral("paste -> frontmost: ") + orQuestionMark(app.bundleId) + QStringLiteral(" / ")
            + orQuestionMark(app.name) + QStringLiteral(" len=%1").arg(job.text.size()));
        // The target fetches the clipboard some time after Ctrl+V; writing the next chunk before that
        // would paste the wrong text under load.
        const std::optional<qint64> pid = job.run ? job.run->app.pid : app.pid;
        desktop().clipboard().awaitRequest(
            kFetchTimeout, this,
            [this, length = job.text.size()](bool fetched) {
                if (!fetched)
                    diag(QStringLiteral("[TIP] the target did not fetch a pasted chunk (len=%1) in time")
                             .arg(length));
                pasteDone();
            },
            pid);
    });
}

void TypingInPlace::pasteDone()
{
    m_pasting = false;
    pump();
}

} // namespace velmora::quickcommand
