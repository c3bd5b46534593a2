#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace velmora::desktop {

// Everything the clipboard held, format by format (MIME type, or the X target name where it has none),
// so it can be put back after we used the clipboard for our own copy or paste.
struct ClipboardSnapshot {
    QList<QPair<QString, QByteArray>> formats;
    // Another application held the clipboard but gave none of it (it refused or did not answer): what it
    // held is unknown, so this snapshot is no copy of it and is never put back.
    bool unreadable = false;

    bool isEmpty() const { return formats.isEmpty(); }
    std::optional<QString> text() const; // the plain text among the formats, if any
    friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;
};

// The desktop clipboard (the CLIPBOARD selection; the PRIMARY selection is never touched). Main thread
// only.
class Clipboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Its plain text; none when it holds no text (empty, or only an image).
    virtual std::optional<QString> text() = 0;

    // Makes `text` the clipboard's only content.
    virtual void setText(const QString& text) = 0;

    // Every format it holds now (without the X pseudo-targets TARGETS, MULTIPLE, TIMESTAMP); marked
    // unreadable when its owner gave nothing.
    virtual ClipboardSnapshot snapshot() = 0;
    // Puts a snapshot back; an empty snapshot leaves the clipboard empty, an unreadable one leaves it as it
    // is.
    virtual void restore(const ClipboardSnapshot& snapshot) = 0;

    // Applications fetch the clipboard's content when they paste, some time after the key press. `done`
    // runs (never inside this call) with true once another application (the process `fromPid` when
    // given, so that a clipboard manager's fetch does not count) has requested the content of our latest
    // setText/restore, also when that happened before this call; with false after `timeout`, or as soon
    // as a newer write replaced that content. Dropped when `context` is gone.
    virtual void awaitRequest(std::chrono::milliseconds timeout, QObject* context,
        std::function<void(bool)> done, std::optional<qint64> fromPid = std::nullopt)
        = 0;
};

} // namespace velmora::desktop
