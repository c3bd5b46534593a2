#include "Platform/Network/EventStreamLineReader.h"

#include "Platform/Foundation/Localizer.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cstring>

namespace velmora::network {

void LineSplitter::compact()
{
    if (m_start == 0)
        return;
    const qsizetype held = m_buffer.size() - m_start;
    std::memmove(m_buffer.data(), m_buffer.constData() + m_start, std::size_t(held));
    m_buffer.resize(held);
    m_start = 0;
}

void LineSplitter::append(QByteArrayView bytes)
{
    compact();
    m_buffer.append(bytes);
}

qint64 LineSplitter::appendFrom(QIODevice& device, qint64 maxSize)
{
    compact();
    const qsizetype held = m_buffer.size();
    m_buffer.resize(held + maxSize);
    const qint64 read = device.read(m_buffer.data() + held, maxSize);
    m_buffer.resize(held + std::max<qint64>(read, 0));
    return read;
}

std::optional<QString> LineSplitter::takeLine()
{
    for (qsizetype i = m_start + m_scanned; i < m_buffer.size(); ++i) {
        const char c = m_buffer.at(i);
        if (c != '\n' && c != '\r')
            continue;
        qsizetype next = i + 1;
        if (c == '\r') {
            if (next == m_buffer.size()) {
                // Might be the first half of CR LF: decide when the next byte is here.
                m_scanned = i - m_start;
                return std::nullopt;
            }
            if (m_buffer.at(next) == '\n')
                ++next;
        }
        QString line = QString::fromUtf8(m_buffer.constData() + m_start, i - m_start);
        m_start = next;
        m_scanned = 0;
        // All taken: the block stays for the next bytes.
        if (m_start == m_buffer.size()) {
            m_buffer.resize(0);
            m_start = 0;
        }
        return line;
    }
    m_scanned = m_buffer.size() - m_start;
    return std::nullopt;
}

std::optional<QString> LineSplitter::takeRest()
{
    if (auto line = takeLine())
        return line;
    if (pendingSize() == 0)
        return std::nullopt;
    // A lone CR at the very end is a line end; anything else is a last line without one.
    qsizetype length = pendingSize();
    if (m_buffer.endsWith('\r'))
        --length;
    QString line = QString::fromUtf8(m_buffer.constData() + m_start, length);
    m_buffer.clear();
    m_start = 0;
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
        const qsizetype held = m_splitter.pendingSize();
        const qint64 read = m_splitter.appendFrom(*m_reply, kReadBufferSize);
        if (read <= 0)
            break;
        m_received += read;
        // A line that cannot end within the limit fails before it is handled whole, so the buffer
        // never grows much past the limit.
        const QByteArrayView bytes = m_splitter.pending().sliced(held);
        if (m_splitter.pendingSize() > m_maximumLineLength && !bytes.contains('\n')
            && !bytes.contains('\r')) {
            failLineTooLong();
            return;
        }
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
