#pragma once

#include "Platform/Store/ManagedObject.h"
#include "Velmora/Chat/Speaker.h"
#include "Velmora/ModelAccess/MessageRow.h"
#include "Velmora/Storage/Persistence.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::modelaccess {
class ChatGPTAPI;
class ChatStream;
} // namespace velmora::modelaccess

namespace velmora::chat {

// A chat bound to one bot and one chat client, without sessions: a transcript of rows, each a prompt
// and its streamed answer, stored with the bot when it ends; the context can be cleared after a row,
// a row retried, the running request cancelled and the last answer read aloud. Main thread.
class ViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool isInteractingWithChatGPT READ isInteractingWithChatGPT NOTIFY isInteractingWithChatGPTChanged)
    Q_PROPERTY(QString inputMessage READ inputMessage WRITE setInputMessage NOTIFY inputMessageChanged)
public:
    // The transcript is republished at most this often while an answer streams.
    static constexpr std::chrono::milliseconds kPublishInterval { 120 };

    // Without a client the bot's own is built; without a speaker the desktop's speech engine is used.
    explicit ViewModel(const storage::GPTConversation& bot,
        std::shared_ptr<modelaccess::ChatGPTAPI> api = nullptr, std::shared_ptr<Speaker> speaker = nullptr,
        QObject* parent = nullptr);
    ~ViewModel() override;

    // Two view models are equal when their bots are (by uuid_; a bot without one gets one).
    bool operator==(const ViewModel& other) const;

    bool isInteractingWithChatGPT() const { return m_interacting; }
    const std::vector<modelaccess::MessageRow>& messages() const { return m_messages; }
    QString inputMessage() const { return m_inputMessage; }
    void setInputMessage(const QString& text);
    bool enableSpeech = false;
    // Set during a send to leave the stream at its next chunk.
    bool interupted = false;
    std::shared_ptr<modelaccess::ChatGPTAPI> api() const { return m_api; }
    storage::GPTConversation conversation() const { return m_conversation; }
    Speaker& speaker() const { return *m_speaker; }

    void rebuildHistory();
    // Sends the input (untrimmed) and empties it; returns at once.
    void sendInput();
    // Appends a row and streams its answer; ends when the answer has. Refused while a send runs.
    QCoro::Task<> send(QString text);
    QCoro::Task<> retry(QUuid id);
    // Empties the transcript and the client's history and deletes the exchanges this view model
    // stored (and no other exchange of the bot).
    void clearMessages();
    void clearContext();
    void cancelTask();
    void speakLastResponse();

Q_SIGNALS:
    void isInteractingWithChatGPTChanged();
    void inputMessageChanged();
    // The transcript changed (a row added, removed or republished).
    void messagesChanged();

private:
    struct Send;
    void writeRow(const modelaccess::MessageRow& row);
    void setInteracting(bool interacting);
    void finish(const std::shared_ptr<Send>& send, const std::optional<QString>& error);
    void store(const modelaccess::MessageRow& row);

    storage::GPTConversation m_conversation;
    std::shared_ptr<modelaccess::ChatGPTAPI> m_api;
    std::shared_ptr<Speaker> m_speaker;
    bool m_interacting = false;
    std::vector<modelaccess::MessageRow> m_messages;
    QString m_inputMessage;
    std::shared_ptr<Send> m_running;
    std::vector<store::ManagedObject> m_storedAnswers;
};

} // namespace velmora::chat
