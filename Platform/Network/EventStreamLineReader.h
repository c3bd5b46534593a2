#pragma once

#include "Platform/Network/ReplyError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QNetworkReply;

namespace velmora::network {

// Splits bytes into lines as they arrive. A line ends at LF, CR LF or a lone CR; a CR at the
// end of the data seen so far waits for the next byte, so a CR LF split across two reads is one
// line end. Lines are split as bytes and decoded whole, so a character split across reads stays
// intact; invalid UTF-8 becomes U+FFFD.
class LineSplitter {
public:
    void append(QByteArrayView bytes);
    // Reads at most `maxSize` bytes of `device` onto the end and gives what the device's read gave
    // (-1 for an error). They go into the room the lines taken left behind: a long body read a piece
    // at a time is not read into a new block for every piece.
    qint64 appendFrom(QIODevice& device, qint64 maxSize);
    // The next complete line without its line end, if any.
    std::optional<QString> takeLine();
    // At the end of the data: the last line when it had no line end.
    std::optional<QString> takeRest();
    // Bytes held that belong to no complete line yet.
    qsizetype pendingSize() const { return m_buffer.size() - m_start; }
    QByteArrayView pending() const { return QByteArrayView(m_buffer).sliced(m_start); }

private:
    // Moves the bytes held to the start of the buffer, before more are added.
    void compact();

    QByteArray m_buffer;
    qsizetype m_start = 0; // where the bytes of no complete line begin; those before are taken
    qsizetype m_scanned = 0; // how many of those were looked at for a line end
};

// Reads the body of an event-stream response line by line while it arrives and hands each
// line to `onLine`, then reports the end once: with no error when the body ended, or with the
// reply's transfer error. Must be used on the reply's thread. The reader never owns the reply.
//
// A body that arrives faster than its lines are handled (a long answer on a fast link) is handled a
// slice at a time, each in a turn of the event loop of its own, so the thread (the window's) answers
// and paints between slices however much the reply holds. A transfer that is aborted ends at once
// with the lines handled so far.
class EventStreamLineReader : public QObject {
    Q_OBJECT
public:
    using LineHandler = std::function<void(const QString& line)>;
    using EndHandler = std::function<void(std::optional<ReplyError> error)>;

    EventStreamLineReader(
        QNetworkReply* reply, LineHandler onLine, EndHandler onEnd, QObject* parent = nullptr);

    // Hands over what already arrived and follows the reply from then on.
    void start();
    // No more calls of either handler.
    void stop();
    // Treats an error of the reply as a clean end (for a transfer that its owner aborted).
    void setEndsCleanlyOnError(bool cleanly) { m_cleanEndOnError = cleanly; }

    // A line longer than this ends the stream with an error, so a body that never sends a line
    // end cannot fill the memory; it is far above any real event.
    static constexpr qsizetype kDefaultMaximumLineLength = 16 * 1024 * 1024;
    void setMaximumLineLength(qsizetype bytes) { m_maximumLineLength = bytes; }
    // The most the reply holds for the reader before the transfer waits for it, and the most taken
    // from it at once: without a bound, a server that sends faster than the lines are handled (an
    // endless line on a fast link) fills the memory long before the line's length is checked.
    static constexpr qint64 kReadBufferSize = 1024 * 1024;
    // A body that grows past this ends the stream with an error that says it was too large: a server
    // must not fill the memory with an endless run of short lines either (a small compressed answer
    // can unpack to gigabytes).
    static constexpr qint64 kDefaultMaximumBodySize = 256 * 1024 * 1024;
    void setMaximumBodySize(qint64 bytes) { m_maximumBodySize = bytes; }
    // The most of the body handled in one turn of the event loop (a line is never split).
    static constexpr qint64 kSliceSize = 256 * 1024;

private:
    void drain();
    void handleSlice();
    void finish();
    // The body ended: its last line and the end.
    void end();
    void failLineTooLong();
    bool isTruncated() const;

    QPointer<QNetworkReply> m_reply;
    LineHandler m_onLine;
    EndHandler m_onEnd;
    LineSplitter m_splitter;
    qint64 m_received = 0;
    qsizetype m_maximumLineLength = kDefaultMaximumLineLength;
    qint64 m_maximumBodySize = kDefaultMaximumBodySize;
    bool m_started = false;
    bool m_stopped = false;
    bool m_sliceQueued = false; // the next slice waits for its turn of the event loop
    bool m_replyFinished = false;
    bool m_cleanEndOnError = false;
};

} // namespace velmora::network
