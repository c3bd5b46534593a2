#pragma once

#include "Platform/Tokenizer/TokenEncoder.h"
#include "Velmora/ModelAccess/ChatAPIError.h"
#include "Velmora/ModelAccess/ChatStream.h"
#include "Velmora/ModelAccess/ChatWireRecords.h"
#include "Velmora/ModelAccess/MessageTrimming.h"

#include <QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::modelaccess {

// One configured client of the OpenAI chat-completions protocol: model, endpoint and key,
// sampling settings, system prompt and the conversation history. It serves one send at a time
// and lives on the main thread; every change of its history happens there.
class ChatGPTAPI : public std::enable_shared_from_this<ChatGPTAPI> {
public:
    using ChatAPIError = modelaccess::ChatAPIError;
    using Headers = QList<std::pair<QString, QString>>;

    static std::shared_ptr<ChatGPTAPI> create(const QString& apiKey, const QString& model,
        const QString& systemPrompt, double temperature, qint64 maxToken, bool withContext,
        const QString& provider, const QString& baseURL, bool useAccountGateway);
    virtual ~ChatGPTAPI();
    ChatGPTAPI(const ChatGPTAPI&) = delete;
    ChatGPTAPI& operator=(const ChatGPTAPI&) = delete;

    tokenizer::TokenEncoder tokenEncoder;
    double temperature;
    qint64 maxToken;
    QString model;
    QString apiKey;
    std::vector<Message> historyList;
    qint64 historyTokenCount = 0;
    bool withContext;
    const QString PORTKEY_BASE_URL;
    const QString ACCOUNT_GATEWAY_BASE_URL;
    QString baseURL;
    bool useAccountGateway;
    QPointer<QNetworkAccessManager> urlSession;
    QString systemPrompt;
    const QString dateFormat = QStringLiteral("YYYY-MM-dd");
    QString provider;
    // Set on a client that must not send as configured (its bot's instance is gone): every send
    // throws it before anything goes out.
    std::optional<ChatRequestError> refusal;
    // The custom instance whose keychain token is the key: read at each send (off the main thread)
    // when it was not known as the client was built, asking the user to unlock a locked keyring once
    // for that send. A keychain that cannot be read refuses the send.
    QString tokenInstanceId;
    // The request in flight: every send records its cancel handle here once it went out and clears
    // it at its end. The last send's, which need not be a given caller's: a caller that may stop its
    // own request before it goes out passes its own handle to the send.
    std::shared_ptr<DataTask> lastTask;
    // Whether the message list built last had to cut the user text to fit maxToken, and how much of it
    // went out; set by generateMessages.
    std::optional<QuestionCut> lastQuestionCut;

    // Base URL of the next request.
    virtual QString urlString() const;
    // Throws ChatAPIError::notLoggedIn in account gateway mode without a usable account token.
    virtual QCoro::Task<Headers> buildHeaders();
    // May remove the oldest messages of historyList to fit maxToken.
    virtual std::vector<Message> generateMessages(const QString& text);
    virtual QByteArray jsonBody(const QString& text, bool stream);
    virtual void appendToHistoryList(const QString& userText, const QString& responseText);
    // Stream of chunk records. Throws ChatAPIError, ChatRequestError before the stream exists.
    // `task`: the caller's own cancel handle for this request (else the send makes one), so that
    // a cancel that comes while the key is read reaches this request and no other.
    virtual QCoro::Task<std::shared_ptr<ChatStream>> sendMessageStream(
        QString text, std::shared_ptr<DataTask> task = nullptr);
    // Stream of content pieces; `task` as for sendMessageStream.
    virtual QCoro::Task<std::shared_ptr<ChatStream>> sendMessageTextStream(
        QString text, std::shared_ptr<DataTask> task = nullptr);
    // Plain send: the whole answer. Throws ChatAPIError, ChatRequestError or DecodingError.
    virtual QCoro::Task<QString> sendMessage(QString text);

    void replaceHistory(std::vector<Message> messages);

    // The route appended to the base URL.
    static constexpr const char* kRoute = "/chat/completions";
    // Name of the gateway's error-code response header.
    static QByteArray errorCodeHeaderName();

    // Points the fixed addresses at a local server for tests; empty texts restore the build's.
    static void setFixedBaseURLsForTesting(
        const QString& website, const QString& gateway, const QString& openAI);
    // The longest wait for data (60 s); a non-positive value restores it.
    static void setRequestTimeoutForTesting(int milliseconds);
    // The most a streamed answer's body may hold; a non-positive value restores the default.
    static void setMaximumStreamSizeForTesting(qint64 bytes);

protected:
    ChatGPTAPI(const QString& apiKey, const QString& model, const QString& systemPrompt, double temperature,
        qint64 maxToken, bool withContext, const QString& provider, const QString& baseURL,
        bool useAccountGateway);

private:
    friend class StreamFeeder;
    QNetworkAccessManager& session();
    QCoro::Task<std::shared_ptr<ChatStream>> sendStream(
        QString text, ChatStream::Form form, std::shared_ptr<DataTask> task);
};

// The main thread's network access manager, shared by every client.
QNetworkAccessManager& sharedChatNetworkAccessManager();

// At the program's end, once what arrived is kept: every answer still arriving is let go of without a
// word to its stream, and the manager goes with its network thread (a later send makes a new one).
void closeChatConnectionsAtProgramEnd();

} // namespace velmora::modelaccess
