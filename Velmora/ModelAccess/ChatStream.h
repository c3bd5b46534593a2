#pragma once

#include "Velmora/ModelAccess/ChatWireRecords.h"
#include "Velmora/ModelAccess/MessageTrimming.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

class QNetworkReply;

namespace velmora::modelaccess {

// The cancel handle of one request. Cancelling aborts the transfer: a stream then ends normally with
// what arrived so far; a send still waiting for its answer fails. A handle made before its send (the
// caller's own) may be cancelled before the request goes out, while its key is read: it then never
// goes out, and the send fails as a cancelled transfer.
class DataTask {
public:
    void cancel();
    bool isCancelled() const { return m_cancelled; }
    bool isRunning() const { return !m_reply.isNull(); }
    // The request was handed to the network.
    bool wentOut() const { return m_wentOut; }

private:
    friend class ChatGPTAPI;
    friend class StreamFeeder;
    QPointer<QNetworkReply> m_reply;
    bool m_cancelled = false;
    bool m_wentOut = false;
};

// One streamed answer, pushed to its consumers on the main thread while it arrives. Connect to
// the signals right after the send returns the stream, before going back to the event loop:
// feeding starts on the next turn of the loop. A consumer that goes away (its connection's
// context is destroyed) stops receiving, but the stream still reads the answer to its end and
// records the exchange in the client's history; only cancel() stops the transfer.
class ChatStream : public QObject {
    Q_OBJECT
public:
    enum class Form {
        Chunks, // sendMessageStream: chunkReceived for every decoded chunk
        Texts, // sendMessageTextStream: textReceived for every content piece
    };

    ChatStream(Form form, std::shared_ptr<DataTask> task, std::optional<QuestionCut> questionCut = {});

    Form form() const { return m_form; }
    std::shared_ptr<DataTask> task() const { return m_task; }
    void cancel() { m_task->cancel(); }

    bool isFinished() const { return m_ended; }
    // The server's end of the answer was read (its end marker or the model's finish reason) and every
    // event before it could be read: the answer is whole, though the stream may report its end only
    // later (a long answer's count, a connection the server keeps open). False once the stream failed.
    bool arrivedWhole() const { return m_arrivedWhole; }
    // The error that ended the stream: a ChatAPIError, or a network::ReplyError of the reading.
    std::exception_ptr error() const { return m_error; }
    // The answer so far.
    QString answer() const { return m_answer; }
    // Everything delivered so far, in order, for a consumer that connects late; made up when asked for.
    std::deque<ChatStreamResult> chunks() const;
    QStringList texts() const;
    // The user text did not fit the token budget: the request carried only its start.
    const std::optional<QuestionCut>& questionCut() const { return m_questionCut; }

Q_SIGNALS:
    void chunkReceived(const velmora::modelaccess::ChatStreamResult& chunk);
    void textReceived(const QString& text);
    // Ended normally; the exchange is in the client's history.
    void finished();
    // Ended with an error; the history is unchanged.
    void failed(const std::exception_ptr& error);

private:
    friend class StreamFeeder;
    Form m_form;
    std::shared_ptr<DataTask> m_task;
    // A chunk as delivered, without the text that went into the answer (its first choice's content):
    // that is kept once, in the answer, and read back from there. A deque: a long answer grows it by
    // one chunk per delta without ever moving the chunks already kept.
    struct KeptChunk {
        ChatStreamResult record;
        qsizetype from = -1; // where its content starts in the answer; -1 when the record holds it
        qsizetype length = 0;
    };
    void keep(ChatStreamResult chunk);
    // The pieces of a text stream, as lengths of consecutive parts of the answer.
    void keepText(const QString& piece);

    QString m_answer;
    std::deque<KeptChunk> m_chunks;
    std::vector<qsizetype> m_textLengths;
    std::exception_ptr m_error;
    std::optional<QuestionCut> m_questionCut;
    bool m_ended = false;
    bool m_arrivedWhole = false;
};

} // namespace velmora::modelaccess
