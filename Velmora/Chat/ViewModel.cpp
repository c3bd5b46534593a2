#include "Velmora/Chat/ViewModel.h"

#include "Platform/Desktop/Desktop.h"
#include "Platform/Foundation/Log.h"
#include "Velmora/Chat/ChatRequest.h"
#include "Velmora/Chat/QtSpeaker.h"
#include "Velmora/ModelAccess/ChatGPTAPI.h"
#include "Velmora/ModelAccess/ChatStream.h"
#include "Velmora/Storage/ConversationViewModel.h"

#include <QCoroTask>
#include <QPointer>
#include <QStringList>

#include <coroutine>
#include <utility>

namespace velmora::chat {

using modelaccess::MessageRow;

namespace {

// The end of a send, for the one coroutine that awaits it; all on the main thread. Finishing resumes
// the awaiter at once, so it is the last thing the send's end does.
class SendEnd {
public:
    void finish()
    {
        m_finished = true;
        if (auto waiter = std::exchange(m_waiter, {}))
            waiter.resume();
    }

    bool await_ready() const noexcept { return m_finished; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_waiter = waiter; }
    void await_resume() const noexcept { }

private:
    bool m_finished = false;
    std::coroutine_handle<> m_waiter;
};

} // namespace

// One running send: its row, the text streamed so far and when the row was last republished.
struct ViewModel::Send {
    MessageRow row;
    QString streamed;
    std::optional<std::chrono::milliseconds> lastShown;
    std::shared_ptr<modelaccess::ChatStream> stream;
    bool ended = false;
    // Finished when the send has ended, for those who await it.
    SendEnd done;
};

namespace {

QCoro::Task<> awaitDetached(QCoro::Task<> task)
{
    co_await std::move(task);
}

QString describeRow(const MessageRow& row)
{
    return QStringLiteral("row id=%1 prompt.len=%2 response.len=%3 clearContextAfterThis=%4")
        .arg(row.id.toString(QUuid::WithoutBraces), QString::number(row.sendText.size()),
            QString::number(row.responseText.value_or(QString()).size()),
            row.clearContextAfterThis ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

ViewModel::ViewModel(const storage::GPTConversation& bot, std::shared_ptr<modelaccess::ChatGPTAPI> api,
    std::shared_ptr<Speaker> speaker, QObject* parent)
    : QObject(parent)
    , m_conversation(bot)
    , m_api(api ? std::move(api) : storage::makeChatAPI(bot))
    , m_speaker(speaker ? std::move(speaker) : std::make_shared<QtSpeaker>())
{
}

ViewModel::~ViewModel()
{
    // A send still running ends with us: its request stops, what was shown is stored, and the send's
    // coroutine, which waits for its end, finishes instead of holding its stream forever.
    const std::shared_ptr<Send> send = std::move(m_running);
    if (!send || send->ended)
        return;
    send->ended = true;
    if (send->stream) {
        send->stream->disconnect(this);
        send->stream->cancel();
    } else if (m_api && m_api->lastTask) {
        m_api->lastTask->cancel(); // still waiting for the head of the answer
    }
    if (!send->streamed.isEmpty()) {
        send->row.responseText = send->streamed;
        store(send->row);
    }
    send->done.finish();
}

bool ViewModel::operator==(const ViewModel& other) const
{
    return m_conversation.uuid() == other.m_conversation.uuid();
}

void ViewModel::setInputMessage(const QString& text)
{
    if (text == m_inputMessage)
        return;
    m_inputMessage = text;
    Q_EMIT inputMessageChanged();
}

void ViewModel::setInteracting(bool interacting)
{
    if (interacting == m_interacting)
        return;
    m_interacting = interacting;
    Q_EMIT isInteractingWithChatGPTChanged();
}

void ViewModel::writeRow(const MessageRow& row)
{
    // By id: another row may have been appended or removed meanwhile.
    for (auto& existing : m_messages) {
        if (existing.id == row.id) {
            existing = row;
            Q_EMIT messagesChanged();
            return;
        }
    }
}

void ViewModel::rebuildHistory()
{
    size_t start = 0;
    for (size_t i = m_messages.size(); i > 0; --i) {
        if (m_messages[i - 1].clearContextAfterThis) {
            start = i;
            break;
        }
    }
    std::vector<modelaccess::Message> history;
    for (size_t i = start; i < m_messages.size(); ++i) {
        history.push_back({ QStringLiteral("user"), m_messages[i].sendText });
        history.push_back({ QStringLiteral("assistant"), m_messages[i].responseText.value_or(QString()) });
    }
    m_api->replaceHistory(std::move(history));
}

void ViewModel::sendInput()
{
    const QString prompt = m_inputMessage;
    setInputMessage(QString());
    m_api->withContext = m_conversation.withContext_();
    m_api->systemPrompt = m_conversation.prompt_().value_or(QString());
    rebuildHistory();
    awaitDetached(send(prompt));
}

QCoro::Task<> ViewModel::send(QString text)
{
    // One send at a time: a second one would write into the first one's row and history.
    if (m_interacting)
        co_return;
    setInteracting(true);
    interupted = false;
    auto send = std::make_shared<Send>();
    send->row.id = QUuid::createUuid();
    send->row.isInteractingWithChatGPT = true;
    send->row.sendImage = QStringLiteral("profile");
    send->row.sendText = text;
    send->row.responseImage = QStringLiteral("openai");
    send->row.responseText = QString();
    m_messages.push_back(send->row);
    Q_EMIT messagesChanged();
    m_running = send;

    QPointer<ViewModel> self(this);
    const auto client = m_api;
    std::shared_ptr<modelaccess::ChatStream> stream;
    try {
        auto request = client->sendMessageStream(text);
        stream = co_await std::move(request);
    } catch (...) {
        if (self)
            self->finish(send,
                detail::presentError(std::current_exception(), detail::requestTarget(client.get())).text);
        co_return;
    }
    if (!self)
        co_return;
    send->stream = stream;
    auto& scheduler = desktop::Desktop::shared().scheduler();
    connect(stream.get(), &modelaccess::ChatStream::chunkReceived, this,
        [this, send, &scheduler](const modelaccess::ChatStreamResult& chunk) {
            if (send->ended)
                return;
            if (interupted) {
                interupted = false;
                send->stream->cancel(); // ends the stream normally with what arrived
                return;
            }
            if (chunk.choices.empty() || !chunk.choices.front().delta.content)
                return;
            const QString& piece = *chunk.choices.front().delta.content;
            if (piece.isEmpty())
                return;
            send->streamed += piece;
            const auto now = scheduler.now();
            if (!send->lastShown || now - *send->lastShown > kPublishInterval) {
                send->row.responseText = send->streamed;
                writeRow(send->row);
                send->lastShown = now;
            }
        });
    connect(
        stream.get(), &modelaccess::ChatStream::finished, this, [this, send] { finish(send, std::nullopt); });
    connect(stream.get(), &modelaccess::ChatStream::failed, this,
        [this, send, client](const std::exception_ptr& error) {
            finish(send, detail::presentError(error, detail::requestTarget(client.get())).text);
        });
    // Wait for the end, so that retry and callers that await a send see it finished.
    co_await send->done;
}

void ViewModel::finish(const std::shared_ptr<Send>& send, const std::optional<QString>& error)
{
    if (send->ended)
        return;
    send->ended = true;
    if (send->stream)
        send->stream->disconnect(this);
    // The whole streamed text, also on the error path: what was shown last may lag behind it.
    send->row.responseText = send->streamed;
    if (error)
        send->row.responseError = *error;
    writeRow(send->row);
    send->row.isInteractingWithChatGPT = false;
    if (!send->streamed.isEmpty())
        store(send->row);
    if (m_running == send)
        m_running.reset();
    setInteracting(false);
    writeRow(send->row);
    speakLastResponse();
    Q_EMIT messagesChanged();
    send->done.finish();
}

void ViewModel::store(const MessageRow& row)
{
    if (m_conversation.isNull() || !m_conversation.context())
        return;
    // An exchange a failed save keeps pending is this chat's all the same.
    std::optional<store::ObjectID> pending;
    detail::PersistOptions options;
    options.pending = &pending;
    const auto stored = detail::persistExchange(m_conversation, row.sendText,
        row.responseText.value_or(QString()), std::nullopt, std::nullopt, false, options);
    // Held by its object, which follows the key it is written under: a save that followed a worker's
    // write may find the key it was given taken by another writer of the file, and the id then names
    // that writer's exchange.
    const std::optional<store::ObjectID> id = stored ? std::optional(stored.value()) : pending;
    if (id) {
        if (const auto answer = m_conversation.context()->existingObject(*id); !answer.isNull())
            m_storedAnswers.push_back(answer);
    }
}

QCoro::Task<> ViewModel::retry(QUuid id)
{
    const auto found = std::find_if(
        m_messages.begin(), m_messages.end(), [&](const MessageRow& row) { return row.id == id; });
    if (found == m_messages.end() || m_interacting)
        co_return;
    const QString text = found->sendText;
    m_messages.erase(found);
    Q_EMIT messagesChanged();
    auto again = send(text);
    co_await std::move(again);
}

void ViewModel::clearMessages()
{
    m_speaker->stopSpeaking();
    m_api->historyList.clear();
    m_api->historyTokenCount = 0;
    if (store::Context* context = m_conversation.context()) {
        for (const auto& answer : m_storedAnswers)
            context->deleteObject(answer);
        (void)m_conversation.save(); // a failure is printed and the deletions stay for the next save
    }
    m_storedAnswers.clear();
    m_messages.clear();
    Q_EMIT messagesChanged();
}

void ViewModel::clearContext()
{
    m_speaker->stopSpeaking();
    m_api->historyList.clear();
    m_api->historyTokenCount = 0;
    storage::markLastAnswerContextCleared(m_conversation);
    if (m_messages.empty())
        return;
    // Ids and lengths only: the rows hold the user's texts.
    foundation::diag(QStringLiteral("clearContext on ") + describeRow(m_messages.back()));
    m_messages.back().clearContextAfterThis = true;
    Q_EMIT messagesChanged();
    QStringList rows;
    for (const auto& row : m_messages)
        rows << describeRow(row);
    foundation::diag(
        QStringLiteral("clearContext after [") + rows.join(QStringLiteral(", ")) + QLatin1Char(']'));
}

void ViewModel::cancelTask()
{
    if (m_running && m_running->stream)
        m_running->stream->cancel();
    if (m_api->lastTask) {
        m_api->lastTask->cancel();
        m_api->lastTask.reset();
    }
}

void ViewModel::speakLastResponse()
{
    if (!enableSpeech || m_messages.empty())
        return;
    const QString text = m_messages.back().responseText.value_or(QString());
    if (text.isEmpty())
        return;
    m_speaker->stopSpeaking();
    m_speaker->speak(Utterance { text });
}

} // namespace velmora::chat
