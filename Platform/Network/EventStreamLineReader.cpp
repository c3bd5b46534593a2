#include "Platform/Network/EventStreamLineReader.h"

#include "Platform/Foundation/Localizer.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace velmora::network {

std::optional<QString> LineSplitter::takeLine()
{
    for (qsizetype i = m_scanned; i < m_buffer.size(); ++i) {
        const char c = m_buffer.at(i);
        if (c != '\n' && c != '\r')
            continue;
        qsizetype next = i + 1;
        if (c == '\r') {
            if (next == m_buffer.size()) {
                // Might be the first half of CR LF: decide when the next byte is here.
                m_scanned = i;
                return std::nullopt;
            }
            if (m_buffer.at(next) == '\n')
                ++next;
        }
        QString line = QString::fromUtf8(m_buffer.constData(), i);
        m_buffer.remove(0, next);
        m_scanned = 0;
        return line;
    }
    m_scanned = m_buffer.size();
    return std::nullopt;
}

std::optional<QString> LineSplitter::takeRest()
{
    if (auto line = takeLine())
        return line;
    if (m_buffer.isEmpty())
        return std::nullopt;
    // A lone CR at the very end is a line end; anything else is a last line without one.
    qsizetype length = m_buffer.size();
    if (m_buffer.endsWith('\r'))
        --length;
    QString line = QString::fromUtf8(m_buffer.constData(), length);
    m_buffer.clear();
    m_scanned = 0;
    return line;
}

EventStreamLineReader::EventStreamLineReader(
    QNetworkReply* reply, LineHandler onLine, EndHandler onEnd, QObject* parent)
    : QObject(parent)
    , m_reply(reply)
    , m_onLine(std::move(onLine))
    , m_onEnd(std::move(onEnd))
{
}

void EventStreamLineReader::start()
{
    if (m_started)
        return;
    m_started = true;
    if (!m_reply) {
        finish();
        return;
    }
    m_reply->setReadBufferSize(kReadBufferSize);
    connect(m_reply, &QNetworkReply::readyRead, this, &EventStreamLineReader::drain);
    connect(m_reply, &QNetworkReply::finished, this, &EventStreamLineReader::finish);
    drain();
    if (m_reply && m_reply->isFinished())
        finish();
}

void EventStreamLineReader::stop()
{
    m_stopped = true;
    if (m_reply)
        disconnect(m_reply, nullptr, this, nullptr);
}

void EventStreamLineReader::drain()
{
    // A queued slice takes what arrived meanwhile, in its own turn.
    if (!m_sliceQueued)
        handleSlice();
}

void EventStreamLineReader::handleSlice()
{
    if (m_stopped)
        return;
    // An aborted reply is closed and has nothing more to give; one aborted after its end ends here.
    if (!m_reply || !m_reply->isOpen()) {
        if (m_replyFinished)
            end();
        return;
    }
    qint64 handled = 0;
    while (!m_stopped) {
        // The whole lines read so far; a handler may stop the reader (or end its owner's interest) in
        // the middle.
        while (!m_stopped && handled < kSliceSize) {
            auto line = m_splitter.takeLine();
            if (!line)
                break;
            handled += line->size() + 1;
            m_onLine(*line);
        }
        if (m_stopped)
            return;
        if (handled >= kSliceSize) {
            m_sliceQueued = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_sliceQueued = false;
                    handleSlice();
                },
                Qt::QueuedConnection);
            return;
        }
        if (m_splitter.pendingSize() > m_maximumLineLength) {
            failLineTooLong();
            return;
        }
        if (m_received > m_maximumBodySize) {
            stop();
            m_onEnd(ReplyError(QNetworkReply::ProtocolFailure,
                foundation::LF(QStringLiteral("network_answer_too_large_format"),
                    { m_maximumBodySize / (1024 * 1024) })));
            return;
        }
        // In bounded pieces, each checked against the line limit before the next is taken: the line
        // held never grows much past the limit, whatever the reply has buffered.
        if (!m_reply || !m_reply->isOpen() || m_reply->bytesAvailable() <= 0)
            break;
        const QByteArray bytes = m_reply->read(kReadBufferSize);
        if (bytes.isEmpty())
            break;
        m_received += bytes.size();
        // A line that cannot end within the limit fails before it is held whole, so the buffer never
        // grows past the limit.
        const bool overLimit = m_splitter.pendingSize() + bytes.size() > m_maximumLineLength;
        if (overLimit && !bytes.contains('\n') && !bytes.contains('\r')) {
            failLineTooLong();
            return;
        }
        m_splitter.append(bytes);
    }
    if (m_replyFinished)
        end();
}

void EventStreamLineReader::failLineTooLong()
{
    stop();
    m_onEnd(ReplyError(QNetworkReply::ProtocolFailure,
        foundation::LF(
            QStringLiteral("network_line_too_long_format"), { m_maximumLineLength / (1024 * 1024) })));
}

bool EventStreamLineReader::isTruncated() const
{
    // Qt ends a body that stops short of its Content-Length without an error. The length counts
    // encoded bytes, so it only tells when the body was sent as it is.
    const QByteArray encoding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return false;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() && m_received < length.toLongLong();
}

void EventStreamLineReader::finish()
{
    if (m_stopped)
        return;
    m_replyFinished = true;
    // An aborted transfer ends now, with the lines handled so far: its owner stopped it and goes on
    // from there. Otherwise what arrived is handled first, a slice at a time.
    if (m_reply && m_reply->isOpen()) {
        if (!m_sliceQueued)
            handleSlice();
        return;
    }
    end();
}

void EventStreamLineReader::end()
{
    if (m_stopped)
        return;
    std::optional<ReplyError> error;
    if (m_reply && m_reply->error() != QNetworkReply::NoError && !m_cleanEndOnError)
        error = ReplyError::fromReply(*m_reply);
    if (!error && m_reply && !m_cleanEndOnError && isTruncated())
        error = ReplyError(QNetworkReply::RemoteHostClosedError,
            foundation::L(QStringLiteral("network_closed_before_the_end")));
    if (!error) {
        while (!m_stopped) {
            auto line = m_splitter.takeRest();
            if (!line)
                break;
            m_onLine(*line);
        }
    }
    if (m_stopped)
        return;
    stop();
    m_onEnd(error);
}

} // namespace velmora::network
