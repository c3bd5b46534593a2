#include "Velmora/ModelAccess/ChatGPTAPI.h"

#include "BetterAuth/TokenAuth.h"
#include "Platform/Foundation/Localizer.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Worker.h"
#include "Platform/Network/EventStreamLineReader.h"
#include "Platform/Network/RedirectRule.h"
#include "Velmora/ModelAccess/ProviderStore.h"
#include "velmora/BuildSettings.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <coroutine>
#include <unordered_set>

namespace velmora::modelaccess {

using foundation::contentForLog;
using foundation::diag;
using foundation::L;
using foundation::LF;
using network::ReplyError;

namespace {

struct FixedBaseURLs {
    QString website = QString::fromUtf8(build::kWebsiteURL);
    QString gateway = QString::fromUtf8(build::kGatewayBaseURL);
    QString openAI = QString::fromUtf8(build::kOpenAIBaseURL);
};

FixedBaseURLs& fixedBaseURLs()
{
    static FixedBaseURLs urls;
    return urls;
}

// The longest wait for data, not for the whole answer: a long answer that keeps streaming is
// never cut.
constexpr int kTimeoutMs = 60'000;
int g_timeoutMs = kTimeoutMs;

// The most a streamed answer's body may hold, and the most a plain answer may: far beyond any real
// answer (the body of a streamed answer is many times its text), small enough that a server cannot
// fill the memory with one, compressed or not.
qint64 g_maximumStreamSize = network::EventStreamLineReader::kDefaultMaximumBodySize;
constexpr qint64 kMaximumPlainAnswerSize = 16 * 1024 * 1024;

network::ReplyError answerTooLarge(qint64 limit)
{
    return network::ReplyError(QNetworkReply::ProtocolFailure,
        LF(QStringLiteral("network_answer_too_large_format"), { limit / (1024 * 1024) }));
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

bool hasControlCharacter(const QString& value)
{
    for (QChar c : value) {
        if ((c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// Resumes the awaiting coroutine once `done(reply)` holds, checked whenever the reply's
// head changes or it finishes.
class ReplyAwaiter {
public:
    using Predicate = bool (*)(QNetworkReply*);
    ReplyAwaiter(QNetworkReply* reply, Predicate done)
        : m_reply(reply)
        , m_done(done)
    {
    }
    bool await_ready() const { return m_done(m_reply); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        struct State {
            QMetaObject::Connection head;
            QMetaObject::Connection end;
            bool resumed = false;
        };
        auto state = std::make_shared<State>();
        auto check = [reply = m_reply, done = m_done, handle, state] {
            if (state->resumed || !done(reply))
                return;
            state->resumed = true;
            QObject::disconnect(state->head);
            QObject::disconnect(state->end);
            handle.resume();
        };
        state->head = QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_reply, check);
        state->end = QObject::connect(m_reply, &QNetworkReply::finished, m_reply, check);
    }
    void await_resume() const { }

private:
    QNetworkReply* m_reply;
    Predicate m_done;
};

bool headArrived(QNetworkReply* reply)
{
    if (reply->isFinished())
        return true;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return false;
    // Redirects are followed by the manager; wait for the final answer.
    const int code = status.toInt();
    return code < 300 || code >= 400 || !reply->header(QNetworkRequest::LocationHeader).isValid();
}

bool replyFinished(QNetworkReply* reply)
{
    return reply->isFinished();
}

std::optional<int> httpStatus(QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

// The media type the answer declares, lower case, without its parameters; empty without one. Cut to
// a sane length and printable characters only: it is shown to the user.
QString mediaType(const QNetworkReply& reply)
{
    const QString declared = QString::fromLatin1(reply.rawHeader("Content-Type"));
    QString type = declared.section(QLatin1Char(';'), 0, 0).trimmed().toLower().left(80);
    type.removeIf([](QChar c) { return c.unicode() < 0x21 || c.unicode() > 0x7e; });
    return type;
}

// The body of an error answer as it arrives, cut at a bound: it becomes the error's message, and a
// server that answers an error with an endless body must not fill the memory. Past the bound the
// transfer is stopped; the error is formed from what was kept.
class ErrorBody {
public:
    static constexpr qsizetype kMaximumSize = 64 * 1024;

    static std::shared_ptr<ErrorBody> follow(QNetworkReply* reply)
    {
        auto body = std::make_shared<ErrorBody>();
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body] { body->collect(reply); });
        return body;
    }

    // Whether the transfer was stopped here, so its abort is no failure of the connection.
    bool isCut() const { return m_cut; }

    QByteArray take(QNetworkReply* reply)
    {
        collect(reply);
        return m_bytes;
    }

private:
    void collect(QNetworkReply* reply)
    {
        const std::optional<int> status = [reply]() -> std::optional<int> {
            const QVariant value = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            return value.isValid() ? std::optional<int>(value.toInt()) : std::nullopt;
        }();
        // A successful answer is left to its reader.
        if (m_cut || !status || (*status >= 200 && *status <= 299) || !reply->isOpen())
            return;
        m_bytes += reply->read(kMaximumSize - m_bytes.size());
        if (m_bytes.size() >= kMaximumSize && reply->bytesAvailable() > 0) {
            m_cut = true;
            if (!reply->isFinished())
                reply->abort();
        }
    }

    QByteArray m_bytes;
    bool m_cut = false;
};

void clearLastTask(ChatGPTAPI& client, const std::shared_ptr<DataTask>& task)
{
    if (client.lastTask == task)
        client.lastTask.reset();
}

QString stripJsonDataPrefix(QString text)
{
    static const QString prefix = QStringLiteral("jsonData ");
    if (text.startsWith(prefix))
        text.remove(0, prefix.size());
    return text;
}

struct PreparedRequest {
    QNetworkRequest request;
    QByteArray body;
    ChatGPTAPI::Headers headers;
};

QUrl requestURL(const ChatGPTAPI& client)
{
    const QString text = client.urlString() + QLatin1String(ChatGPTAPI::kRoute);
    if (hasControlCharacter(text))
        throw ChatRequestError(ChatRequestError::Kind::InvalidURL, QString());
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || url.host().isEmpty())
        throw ChatRequestError(ChatRequestError::Kind::InvalidURL, QString());
    return url;
}

QCoro::Task<PreparedRequest> prepareRequest(std::shared_ptr<ChatGPTAPI> client, QString text, bool stream)
{
    if (client->refusal)
        throw *client->refusal;
    PreparedRequest prepared;
    prepared.request = QNetworkRequest(requestURL(*client));
    prepared.request.setTransferTimeout(g_timeoutMs);
    // Qt stops unpacking an answer that grows far past what was sent, and reports it exactly as a
    // damaged one. The readers bound what they take themselves (the stream's body and lines, the error
    // body, the plain answer), so a large answer is stopped by a limit they can name.
    prepared.request.setDecompressedSafetyCheckThreshold(-1);
    // The key or account token and the whole conversation must not follow a redirect elsewhere.
    network::sameOriginRedirectsOnly(prepared.request);
    auto headersTask = client->buildHeaders();
    prepared.headers = co_await std::move(headersTask);
    for (const auto& [name, value] : prepared.headers) {
        if (hasControlCharacter(name) || hasControlCharacter(value))
            throw ChatRequestError(ChatRequestError::Kind::InvalidHeaderValue, name);
        prepared.request.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    // Building the body counts tokens: never on the main thread while the vocabulary loads.
    auto vocabulary = tokenizer::vocabularyLoaded();
    co_await std::move(vocabulary);
    prepared.body = client->jsonBody(text, stream);
    co_return prepared;
}

QString headersForLog(const ChatGPTAPI::Headers& headers)
{
    QStringList parts;
    for (const auto& [name, value] : headers) {
        if (name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0)
            continue;
        const QString shown = name.compare(QLatin1String("x-portkey-custom-host"), Qt::CaseInsensitive) == 0
            ? foundation::urlForLog(QUrl(value))
            : value;
        parts << QStringLiteral("\"%1\": \"%2\"").arg(name, shown);
    }
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

void DataTask::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    if (m_reply && !m_reply->isFinished())
        m_reply->abort();
}

ChatStream::ChatStream(Form form, std::shared_ptr<DataTask> task, std::optional<QuestionCut> questionCut)
    : m_form(form)
    , m_task(std::move(task))
    , m_questionCut(questionCut)
{
}

void ChatStream::keep(ChatStreamResult chunk)
{
    KeptChunk kept;
    if (!chunk.choices.empty()) {
        auto& content = chunk.choices.front().delta.content;
        if (content && !content->isEmpty()) {
            kept.from = m_answer.size();
            kept.length = content->size();
            m_answer += *content;
            content.reset();
        }
    }
    kept.record = std::move(chunk);
    m_chunks.push_back(std::move(kept));
}

void ChatStream::keepText(const QString& piece)
{
    m_answer += piece;
    m_textLengths.push_back(piece.size());
}

std::deque<ChatStreamResult> ChatStream::chunks() const
{
    std::deque<ChatStreamResult> chunks;
    for (const KeptChunk& kept : m_chunks) {
        ChatStreamResult chunk = kept.record;
        if (kept.from >= 0)
            chunk.choices.front().delta.content = m_answer.mid(kept.from, kept.length);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

QStringList ChatStream::texts() const
{
    QStringList texts;
    qsizetype from = 0;
    for (const qsizetype length : m_textLengths) {
        texts.append(m_answer.mid(from, length));
        from += length;
    }
    return texts;
}

// Texts up to this length (an ordinary exchange) are counted on the spot when a stream ends.
constexpr qsizetype kCountHereLength = 256 * 1024;

namespace {

// A server that counts in UTF-16 may cut a character outside the BMP between two pieces: one ends with
// its high half, the next begins with the low one. The high half waits for the next piece with text; a
// half that finds no partner becomes U+FFFD, so every piece handed on is whole text.
class HalfJoiner {
public:
    // The piece as it joins the answer; costs the piece's own length.
    QString take(const QString& piece)
    {
        if (piece.isEmpty())
            return piece;
        if (!m_high && std::none_of(piece.begin(), piece.end(), [](QChar c) { return c.isSurrogate(); }))
            return piece;
        QString text = m_high ? QString(*std::exchange(m_high, std::nullopt)) + piece : piece;
        qsizetype end = text.size();
        if (text.back().isHighSurrogate()) {
            m_high = text.back();
            --end;
        }
        for (qsizetype i = 0; i < end; ++i) {
            if (text.at(i).isHighSurrogate() && i + 1 < end && text.at(i + 1).isLowSurrogate()) {
                ++i;
            } else if (text.at(i).isSurrogate()) {
                text[i] = QChar::ReplacementCharacter;
                ++m_replaced;
            }
        }
        text.truncate(end);
        return text;
    }

    // At the end of the answer: U+FFFD for a high half still waiting.
    std::optional<QString> finish()
    {
        if (!std::exchange(m_high, std::nullopt))
            return std::nullopt;
        ++m_replaced;
        return QString(QChar::ReplacementCharacter);
    }

    // How many halves became U+FFFD.
    int replaced() const { return m_replaced; }
    // A high half waits for its partner (finish() hands it on).
    bool pending() const { return m_high.has_value(); }

private:
    std::optional<QChar> m_high;
    int m_replaced = 0;
};

} // namespace

class StreamFeeder;

namespace {

// The feeders whose streams have not ended (main thread only).
std::unordered_set<StreamFeeder*>& liveFeeders()
{
    static std::unordered_set<StreamFeeder*> feeders;
    return feeders;
}

} // namespace

// Reads one streamed answer to its end and feeds its ChatStream. It owns itself: it is deleted
// once the stream has ended, and until then keeps the stream and (from its start) the client.
class StreamFeeder : public QObject {
public:
    StreamFeeder(std::weak_ptr<ChatGPTAPI> client, std::shared_ptr<ChatStream> stream, QNetworkReply* reply,
        QString userText)
        : m_weakClient(std::move(client))
        , m_stream(std::move(stream))
        , m_reply(reply)
        , m_userText(std::move(userText))
    {
        liveFeeders().insert(this);
    }

    ~StreamFeeder() override { liveFeeders().erase(this); }

    // The program has ended and kept what arrived: the transfer goes, silently, with this feeder.
    void dropAtProgramEnd()
    {
        m_ended = true;
        if (m_reply) {
            m_reply->disconnect();
            delete m_reply.data();
        }
        delete this;
    }

    void start()
    {
        m_client = m_weakClient.lock();
        if (!m_client) {
            // Nobody is left to record the exchange; the consumer still sees an end.
            endNormally();
            return;
        }
        m_reader = new network::EventStreamLineReader(
            m_reply, [this](const QString& line) { onLine(line); },
            [this](std::optional<ReplyError> error) { onEnd(std::move(error)); }, this);
        m_reader->setMaximumBodySize(g_maximumStreamSize);
        m_reader->start();
    }

private:
    void onLine(const QString& raw)
    {
        if (m_ended)
            return;
        // Read through views: a line can be megabytes (an error that quotes a whole page), and each of
        // its copies would cost that much again.
        const QStringView line = QStringView(raw).trimmed();
        if (line.isEmpty())
            return;
        static const QLatin1String dataPrefix("data: ");
        static const QLatin1String jsonDataPrefix("jsonData ");
        const auto withoutJsonDataPrefix = [](QStringView text) {
            return text.startsWith(jsonDataPrefix) ? text.mid(jsonDataPrefix.size()) : text;
        };
        if (!m_streamSeen && (line.startsWith(QLatin1Char('{')) || line.startsWith(jsonDataPrefix))) {
            endWithError(errormapping::streamPayload(withoutJsonDataPrefix(line).toUtf8()));
            return;
        }
        if (line.startsWith(QLatin1String("event:")) && line.contains(QLatin1String("error"))) {
            m_errorMode = true;
            m_streamSeen = true;
            return;
        }
        if (m_errorMode && line.startsWith(dataPrefix)) {
            const QStringView payload = withoutJsonDataPrefix(line.mid(dataPrefix.size()).trimmed());
            endWithError(errormapping::streamPayload(payload.toUtf8()));
            return;
        }
        if (line.startsWith(dataPrefix)) {
            const QStringView payload = line.mid(dataPrefix.size()).trimmed();
            if (payload == QLatin1String("[DONE]")) {
                endMarkerRead();
            } else {
                const QByteArray json = payload.toUtf8();
                // A service that refuses the request after the stream began says why in a data event.
                if (auto error = errormapping::streamErrorEvent(json)) {
                    endWithError(*error);
                    return;
                }
                onChunk(json);
            }
        }
        m_streamSeen = true;
    }

    void onChunk(const QByteArray& json)
    {
        try {
            if (m_stream->form() == ChatStream::Form::Chunks) {
                auto chunk = decodeRecord<ChatStreamResult>(json);
                if (!chunk.choices.empty() && chunk.choices.front().finishReason)
                    endMarkerRead();
                if (!chunk.choices.empty())
                    if (auto& content = chunk.choices.front().delta.content)
                        *content = m_halves.take(*content);
                deliver(std::move(chunk));
            } else {
                const auto chunk = decodeRecord<StreamCompletionResponse>(json);
                if (!chunk.choices.empty() && chunk.choices.front().finishReason)
                    endMarkerRead();
                if (chunk.choices.empty() || !chunk.choices.front().delta.content)
                    return;
                deliver(m_halves.take(*chunk.choices.front().delta.content));
            }
        } catch (const DecodingError& error) {
            notAChunk(json, error);
        }
    }

    void deliver(ChatStreamResult chunk)
    {
        m_stream->keep(chunk);
        Q_EMIT m_stream->chunkReceived(chunk);
    }

    void deliver(const QString& piece)
    {
        m_stream->keepText(piece);
        Q_EMIT m_stream->textReceived(piece);
    }

    // Said in the log either way. An event of another shape (a ping, a choice without text) holds no
    // part of the answer; one that may have held some leaves the answer short, which it ends marked as.
    void notAChunk(const QByteArray& payload, const DecodingError& error)
    {
        const QString shown = contentForLog(QString::fromUtf8(payload));
        if (!mayHoldContent(payload)) {
            ++m_skippedEvents;
            diag(QStringLiteral("[STREAM] skipped a data event without text (%1): %2")
                     .arg(QString::fromUtf8(error.what()), shown));
            return;
        }
        ++m_unreadableEvents;
        m_stream->m_arrivedWhole = false;
        diag(QStringLiteral("[STREAM] dropped a data event that could not be read (%1): %2; the answer is "
                            "incomplete")
                 .arg(QString::fromUtf8(error.what()), shown));
    }

    // The answer is whole from here on, whatever the connection does next, unless a piece of it could
    // not be read.
    void endMarkerRead()
    {
        m_endMarkerSeen = true;
        m_stream->m_arrivedWhole = m_unreadableEvents == 0;
    }

    // A high half still waiting as the answer ends found no partner.
    void settleHalves()
    {
        if (const std::optional<QString> rest = m_halves.finish()) {
            if (m_stream->form() == ChatStream::Form::Chunks) {
                ChatStreamResult chunk;
                chunk.choices.push_back({ std::nullopt, { std::nullopt, *rest } });
                deliver(std::move(chunk));
            } else {
                deliver(*rest);
            }
        }
        if (m_halves.replaced() > 0)
            diag(QStringLiteral("[STREAM] lone UTF-16 halves shown as U+FFFD: %1").arg(m_halves.replaced()));
    }

    void onEnd(std::optional<ReplyError> error)
    {
        if (m_ended)
            return;
        // A cancelled transfer ends the answer with what arrived.
        const bool cancelled = m_stream->task()->isCancelled();
        // After the end marker the answer is whole, whatever the connection does next.
        if (error && !cancelled && !m_endMarkerSeen) {
            endWithError(*error);
            return;
        }
        // A connection that closes before the end marker (or the model's finish reason) cut the
        // answer short, even though the transfer itself ended cleanly.
        if (!cancelled && !m_endMarkerSeen) {
            endWithError(
                ReplyError(QNetworkReply::RemoteHostClosedError, L(QStringLiteral("error_stream_cut_off"))));
            return;
        }
        // All of it arrived, but not all of it could be read.
        if (!cancelled && m_unreadableEvents > 0) {
            endWithError(ChatAPIError::invalidResponse(m_unreadableEvents == 1
                    ? L(QStringLiteral("error_stream_event_unreadable"))
                    : LF(QStringLiteral("error_stream_events_unreadable_format"), { m_unreadableEvents })));
            return;
        }
        // A stream that ended as it should but held no text (a server that puts its text where a chat
        // answer has none, such as choices[].text) is no answer: stored as one, it would be an empty
        // success that nobody could tell from a reply.
        if (!cancelled && m_stream->m_answer.isEmpty() && !m_halves.pending()) {
            diag(QStringLiteral("[STREAM] ended without any text (%1 data events without text skipped)")
                     .arg(m_skippedEvents));
            endWithError(ChatAPIError::invalidResponse(L(QStringLiteral("error_stream_no_text"))));
            return;
        }
        endNormally();
    }

    void endNormally()
    {
        if (m_ended)
            return;
        m_ended = true;
        settleHalves();
        if (!m_client) {
            endRecorded();
            return;
        }
        const QString answer = m_stream->m_answer;
        // A stopped answer ends before the stop returns, so that a new send cannot race its history
        // write: counted here, however long.
        if (m_userText.size() + answer.size() <= kCountHereLength || m_stream->task()->isCancelled()) {
            m_client->appendToHistoryList(m_userText, answer);
            endRecorded();
            return;
        }
        // Counting a long answer's tokens takes seconds (tens of megabytes a second): on a worker,
        // and the stream ends once the exchange is in the history. The client and its encoder stay
        // with this feeder until then.
        if (m_reader)
            m_reader->stop();
        const tokenizer::TokenEncoder* encoder = &m_client->tokenEncoder;
        foundation::runOnWorker(
            foundation::Worker::General, this,
            [encoder, user = m_userText, answer] {
                return qint64(encoder->countTokens(user)) + qint64(encoder->countTokens(answer));
            },
            [this](const foundation::Outcome<qint64>& count) { recordCounted(count ? count.value() : 0); },
            // At the program's end the exchange is kept from what arrived; its count serves no next send.
            foundation::AtProgramEnd::Drop);
    }

    void recordCounted(qint64 tokenCount)
    {
        m_client->historyList.push_back({ QStringLiteral("user"), m_userText });
        m_client->historyList.push_back({ QStringLiteral("assistant"), m_stream->m_answer });
        m_client->historyTokenCount += tokenCount;
        endRecorded();
    }

    // The exchange is in the client's history (when there is a client): the stream ends normally.
    void endRecorded()
    {
        if (m_client)
            clearLastTask(*m_client, m_stream->task());
        m_stream->m_ended = true;
        finish();
        Q_EMIT m_stream->finished();
    }

    template <typename E> void endWithError(const E& error)
    {
        if (m_ended)
            return;
        m_ended = true;
        settleHalves();
        if (m_client)
            clearLastTask(*m_client, m_stream->task());
        m_stream->m_ended = true;
        m_stream->m_arrivedWhole = false;
        m_stream->m_error = std::make_exception_ptr(error);
        finish();
        Q_EMIT m_stream->failed(m_stream->m_error);
    }

    // Lets go of the transfer; the stream object lives on with its consumers.
    void finish()
    {
        if (m_reader)
            m_reader->stop();
        if (m_reply) {
            m_stream->task()->m_reply = nullptr;
            if (!m_reply->isFinished())
                m_reply->abort();
            m_reply->deleteLater();
        }
        deleteLater();
    }

    std::weak_ptr<ChatGPTAPI> m_weakClient;
    std::shared_ptr<ChatGPTAPI> m_client;
    std::shared_ptr<ChatStream> m_stream;
    QPointer<QNetworkReply> m_reply;
    network::EventStreamLineReader* m_reader = nullptr;
    QString m_userText;
    bool m_errorMode = false;
    bool m_streamSeen = false;
    bool m_endMarkerSeen = false;
    bool m_ended = false;
    HalfJoiner m_halves;
    // Data events dropped because they could not be read, though they may have held part of the answer.
    int m_unreadableEvents = 0;
    // Data events of another shape, holding no text of the answer.
    int m_skippedEvents = 0;
};

namespace {

QNetworkAccessManager* g_chatNetworkAccessManager = nullptr;

} // namespace

QNetworkAccessManager& sharedChatNetworkAccessManager()
{
    if (!g_chatNetworkAccessManager)
        g_chatNetworkAccessManager = new QNetworkAccessManager;
    return *g_chatNetworkAccessManager;
}

void closeChatConnectionsAtProgramEnd()
{
    // Each feeder takes itself out of the set as it goes: copy first.
    const std::vector<StreamFeeder*> feeders(liveFeeders().begin(), liveFeeders().end());
    for (StreamFeeder* feeder : feeders)
        feeder->dropAtProgramEnd();
    QNetworkAccessManager* const manager = std::exchange(g_chatNetworkAccessManager, nullptr);
    if (!manager)
        return;
    // Whatever else still waits for an answer (a title, a stream's head) hears that it was cut, and
    // ends as the requests of the ended program have. A resumed waiter may delete another reply.
    std::vector<QPointer<QNetworkReply>> replies;
    for (QNetworkReply* reply : manager->findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly))
        replies.emplace_back(reply);
    for (const QPointer<QNetworkReply>& reply : replies) {
        if (reply && !reply->isFinished())
            reply->abort();
    }
    // The manager's network thread would go on reading an answer still arriving while the application
    // object goes, and the two race; deleting the manager ends that thread here.
    delete manager;
}

std::shared_ptr<ChatGPTAPI> ChatGPTAPI::create(const QString& apiKey, const QString& model,
    const QString& systemPrompt, double temperature, qint64 maxToken, bool withContext,
    const QString& provider, const QString& baseURL, bool useAccountGateway)
{
    return std::shared_ptr<ChatGPTAPI>(new ChatGPTAPI(apiKey, model, systemPrompt, temperature, maxToken,
        withContext, provider, baseURL, useAccountGateway));
}

ChatGPTAPI::ChatGPTAPI(const QString& apiKey, const QString& model, const QString& systemPrompt,
    double temperature, qint64 maxToken, bool withContext, const QString& provider, const QString& baseURL,
    bool useAccountGateway)
    : temperature(temperature)
    , maxToken(maxToken)
    , model(model)
    , apiKey(apiKey)
    , withContext(withContext)
    , PORTKEY_BASE_URL(fixedBaseURLs().gateway)
    , ACCOUNT_GATEWAY_BASE_URL(fixedBaseURLs().website + QStringLiteral("/api/ai/v1"))
    , baseURL(baseURL)
    , useAccountGateway(useAccountGateway)
    , urlSession(&sharedChatNetworkAccessManager())
    , systemPrompt(systemPrompt)
    , provider(provider)
{
}

QNetworkAccessManager& ChatGPTAPI::session()
{
    // The shared manager goes at the program's end; a client that sends after it takes the new one.
    if (!urlSession)
        urlSession = &sharedChatNetworkAccessManager();
    return *urlSession;
}

ChatGPTAPI::~ChatGPTAPI() = default;

QByteArray ChatGPTAPI::errorCodeHeaderName()
{
    return QByteArray(build::kGatewayErrorCodeHeader);
}

void ChatGPTAPI::setFixedBaseURLsForTesting(
    const QString& website, const QString& gateway, const QString& openAI)
{
    FixedBaseURLs defaults;
    auto& urls = fixedBaseURLs();
    urls.website = website.isEmpty() ? defaults.website : website;
    urls.gateway = gateway.isEmpty() ? defaults.gateway : gateway;
    urls.openAI = openAI.isEmpty() ? defaults.openAI : openAI;
}

void ChatGPTAPI::setMaximumStreamSizeForTesting(qint64 bytes)
{
    g_maximumStreamSize = bytes > 0 ? bytes : network::EventStreamLineReader::kDefaultMaximumBodySize;
}

void ChatGPTAPI::setRequestTimeoutForTesting(int milliseconds)
{
    g_timeoutMs = milliseconds > 0 ? milliseconds : kTimeoutMs;
}

QString ChatGPTAPI::urlString() const
{
    if (useAccountGateway)
        return ACCOUNT_GATEWAY_BASE_URL;
    if (provider == QLatin1String("openai"))
        return baseURL.isEmpty() ? fixedBaseURLs().openAI : baseURL;
    return PORTKEY_BASE_URL;
}

QCoro::Task<ChatGPTAPI::Headers> ChatGPTAPI::buildHeaders()
{
    const QString contentType = QStringLiteral("application/json");
    if (useAccountGateway) {
        // Read at every send, so a sign-in after the client was built counts; the first send waits for
        // the token's read on the keyring worker.
        auto tokenRead = betterauth::TokenAuth::sharedLoaded();
        co_await std::move(tokenRead);
        const std::optional<QString> authorization = betterauth::TokenAuth::shared().authorizationHeader();
        const bool present = authorization && !authorization->isEmpty();
        diag(QStringLiteral("[AUTH] ChatGPTAPI.buildHeaders(useAccountGateway) bearer.present= ")
            + boolText(present));
        if (!present)
            throw ChatAPIError::notLoggedIn();
        co_return Headers { { QStringLiteral("Content-Type"), contentType },
            { QStringLiteral("Authorization"), *authorization } };
    }
    if (!tokenInstanceId.isEmpty()) {
        // The user sent this: the one read that may ask them to unlock the keyring, once for this send.
        auto lookupTask
            = ProviderStore::shared().loadToken(tokenInstanceId, security::Keychain::Unlocking::AsksTheUser);
        const TokenLookup lookup = co_await std::move(lookupTask);
        // Never the request without its key: the server would answer with a confusing refusal, or
        // an open endpoint would get what was meant for one that checks.
        if (lookup.keyringFailed())
            throw ChatRequestError(ChatRequestError::Kind::KeychainUnavailable, lookup.keyringReason,
                keyringFailureAdvice(lookup.status), lookup.status == TokenLookup::Status::KeyringLocked);
        apiKey = lookup.token.value_or(QString());
    }
    co_return Headers { { QStringLiteral("Content-Type"), contentType },
        { QStringLiteral("Authorization"), QStringLiteral("Bearer ") + apiKey },
        { QStringLiteral("x-portkey-provider"), provider },
        { QStringLiteral("x-portkey-custom-host"), baseURL } };
}

std::vector<Message> ChatGPTAPI::generateMessages(const QString& text)
{
    std::optional<Message> system;
    if (!systemPrompt.isEmpty()) {
        const bool systemAsUser
            = model == QLatin1String("gemini-pro") || model == QLatin1String("gemini-1.0-pro");
        system = Message { systemAsUser ? QStringLiteral("user") : QStringLiteral("system"), systemPrompt };
    }
    TrimmedMessages trimmed = trimMessages(system, historyList, withContext, text, maxToken);
    lastQuestionCut.reset();
    if (trimmed.text.size() != text.size() || trimmed.systemTokens > maxToken)
        lastQuestionCut
            = QuestionCut { trimmed.sentTextTokens, trimmed.textTokens, maxToken, trimmed.systemTokens };
    if (trimmed.droppedHistory > 0)
        historyList.erase(
            historyList.begin(), historyList.begin() + static_cast<std::ptrdiff_t>(trimmed.droppedHistory));
    return std::move(trimmed.messages);
}

QByteArray ChatGPTAPI::jsonBody(const QString& text, bool stream)
{
    std::vector<Message> messages = generateMessages(text);
    QString shown;
    if (foundation::lcContent().isDebugEnabled()) {
        shown = describeMessages(messages);
    } else {
        qsizetype chars = 0;
        for (const Message& m : messages)
            chars += m.content.size();
        shown = QStringLiteral("<%1 messages, %2 chars>").arg(messages.size()).arg(chars);
    }
    diag(QStringLiteral("messages withContext %1 %2").arg(boolText(withContext), shown));
    return encodeRecord(Request { model, temperature, std::move(messages), stream });
}

void ChatGPTAPI::appendToHistoryList(const QString& userText, const QString& responseText)
{
    historyList.push_back({ QStringLiteral("user"), userText });
    historyList.push_back({ QStringLiteral("assistant"), responseText });
    historyTokenCount += static_cast<qint64>(tokenEncoder.countTokens(userText))
        + static_cast<qint64>(tokenEncoder.countTokens(responseText));
}

void ChatGPTAPI::replaceHistory(std::vector<Message> messages)
{
    historyList = std::move(messages);
    qint64 count = 0;
    for (const Message& m : historyList)
        count += static_cast<qint64>(tokenEncoder.countTokens(m.content));
    historyTokenCount = count;
}

QCoro::Task<std::shared_ptr<ChatStream>> ChatGPTAPI::sendMessageStream(
    QString text, std::shared_ptr<DataTask> task)
{
    return sendStream(std::move(text), ChatStream::Form::Chunks, std::move(task));
}

QCoro::Task<std::shared_ptr<ChatStream>> ChatGPTAPI::sendMessageTextStream(
    QString text, std::shared_ptr<DataTask> task)
{
    return sendStream(std::move(text), ChatStream::Form::Texts, std::move(task));
}

QCoro::Task<std::shared_ptr<ChatStream>> ChatGPTAPI::sendStream(
    QString text, ChatStream::Form form, std::shared_ptr<DataTask> task)
{
    std::shared_ptr<ChatGPTAPI> self = shared_from_this();
    if (!task)
        task = std::make_shared<DataTask>();
    const bool textForm = form == ChatStream::Form::Texts;
    if (textForm)
        diag(QStringLiteral("send message stream %1 %2").arg(model, contentForLog(text)));

    auto prepareTask = prepareRequest(self, text, true);
    const PreparedRequest prepared = co_await std::move(prepareTask);
    // Stopped while its key was read (behind the keyring's unlock prompt) or its body built: the
    // question goes nowhere.
    if (task->isCancelled()) {
        throw ChatAPIError::network(ReplyError(
            QNetworkReply::OperationCanceledError, L(QStringLiteral("network_request_cancelled")), true));
    }
    if (textForm) {
        diag(QStringLiteral("urlRequest %1 %2 %3")
                 .arg(foundation::urlForLog(prepared.request.url()), headersForLog(prepared.headers),
                     contentForLog(QString::fromUtf8(prepared.body))));
    }

    QNetworkReply* reply = session().post(prepared.request, prepared.body);
    // Bounded from the start: the body keeps arriving while the stream is being set up. Qt does not
    // pass a bound set now on to the transfer of a request that sends a body; set again once the
    // request is sent (before the answer comes, and whatever keeps the thread busy when it does), it
    // holds. Without it a body that comes faster than its lines are handled (a long answer on a fast
    // link) is read into memory whole.
    reply->setReadBufferSize(network::EventStreamLineReader::kReadBufferSize);
    QObject::connect(reply, &QNetworkReply::requestSent, reply,
        [reply] { reply->setReadBufferSize(network::EventStreamLineReader::kReadBufferSize); });
    network::guardRedirects(reply);
    task->m_reply = reply;
    task->m_wentOut = true;
    lastTask = task;

    ReplyAwaiter head(reply, &headArrived);
    co_await head;
    const std::optional<int> status = httpStatus(reply);
    if (textForm)
        diag(QStringLiteral("stream reply status=%1")
                 .arg(status ? QString::number(*status) : QStringLiteral("none")));

    if (!task->isCancelled() && network::refusedRedirectTarget(*reply)) {
        clearLastTask(*this, task);
        const ReplyError replyError = ReplyError::fromReply(*reply);
        reply->deleteLater();
        throw ChatAPIError::network(replyError);
    }
    if (task->isCancelled() || !status) {
        clearLastTask(*this, task);
        const bool cancelled = task->isCancelled();
        const auto error = reply->error();
        const ReplyError replyError = ReplyError::fromReply(*reply, cancelled);
        reply->deleteLater();
        if (cancelled || error != QNetworkReply::NoError)
            throw ChatAPIError::network(replyError);
        throw ChatAPIError::invalidResponse();
    }

    if (*status < 200 || *status > 299) {
        const auto errorBody = ErrorBody::follow(reply);
        errorBody->take(reply);
        ReplyAwaiter end(reply, &replyFinished);
        co_await end;
        clearLastTask(*this, task);
        reply->deleteLater();
        if (task->isCancelled())
            throw ChatAPIError::network(ReplyError::fromReply(*reply, true));
        if (!errorBody->isCut() && network::isTransportError(reply->error()))
            throw ReplyError::fromReply(*reply);
        network::LineSplitter splitter;
        splitter.append(errorBody->take(reply));
        QString joined;
        while (auto line = splitter.takeRest())
            joined += *line;
        const QString body = stripJsonDataPrefix(joined.trimmed());
        throw errormapping::failedResponse(errormapping::Form::Streaming, body.toUtf8(), *status);
    }

    // A page of a proxy or a portal (text/html) instead of the stream would read as an empty answer.
    // JSON stays readable: it carries the service's own error.
    if (const QString type = mediaType(*reply); !type.isEmpty() && type != QLatin1String("text/event-stream")
        && type != QLatin1String("application/json")) {
        clearLastTask(*this, task);
        task->m_reply = nullptr;
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
        throw ChatAPIError::invalidResponse(LF(QStringLiteral("error_not_an_event_stream_format"), { type }));
    }

    auto stream = std::make_shared<ChatStream>(form, task, lastQuestionCut);
    auto* feeder = new StreamFeeder(self, stream, reply, text);
    // Start on the next turn of the loop, so the caller can connect to the stream first.
    QTimer::singleShot(0, feeder, [feeder] { feeder->start(); });
    co_return stream;
}

QCoro::Task<QString> ChatGPTAPI::sendMessage(QString text)
{
    std::shared_ptr<ChatGPTAPI> self = shared_from_this();
    auto prepareTask = prepareRequest(self, text, false);
    const PreparedRequest prepared = co_await std::move(prepareTask);

    QNetworkReply* reply = session().post(prepared.request, prepared.body);
    network::guardRedirects(reply);
    auto task = std::make_shared<DataTask>();
    task->m_reply = reply;
    task->m_wentOut = true;
    lastTask = task;
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    const auto errorBody = ErrorBody::follow(reply);
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, tooLarge] {
        const std::optional<int> status = httpStatus(reply);
        if (*tooLarge || !status || *status < 200 || *status > 299
            || reply->bytesAvailable() <= kMaximumPlainAnswerSize)
            return;
        *tooLarge = true;
        reply->abort();
    });

    ReplyAwaiter end(reply, &replyFinished);
    co_await end;
    clearLastTask(*this, task);
    if (*tooLarge && !task->isCancelled())
        throw ChatAPIError::network(answerTooLarge(kMaximumPlainAnswerSize));

    const std::optional<int> status = httpStatus(reply);
    if (task->isCancelled() || !status
        || (!errorBody->isCut() && network::isTransportError(reply->error()))) {
        if (task->isCancelled() || reply->error() != QNetworkReply::NoError)
            throw ChatAPIError::network(ReplyError::fromReply(*reply, task->isCancelled()));
        throw ChatAPIError::invalidResponse();
    }
    const bool succeeded = *status >= 200 && *status <= 299;
    const QByteArray body = succeeded ? reply->readAll() : errorBody->take(reply);
    if (succeeded) {
        const CompletionResponse response = decodeRecord<CompletionResponse>(body);
        const QString answer
            = response.choices.empty() ? QString() : response.choices.front().message.content;
        appendToHistoryList(text, answer);
        co_return answer;
    }
    std::optional<QString> headerCode;
    const QByteArray headerName = errorCodeHeaderName();
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        if (name.compare(headerName, Qt::CaseInsensitive) == 0) {
            headerCode = QString::fromUtf8(value);
            break;
        }
    }
    throw errormapping::failedResponse(errormapping::Form::Plain, body, *status, headerCode);
}

} // namespace velmora::modelaccess
