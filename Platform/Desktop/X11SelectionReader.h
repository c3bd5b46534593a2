#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace velmora::desktop {

// Reads the CLIPBOARD selection of another application on an X connection of its own. Every request
// carries the server's current time, read off a zero-length property change on a window of ours
// (ICCCM): owners refuse requests stamped before they took the selection, and Qt stamps its own with
// the latest event it has seen, so a copy made a moment ago would read as an empty clipboard through
// Qt. Qt's record of the previous owner's formats plays no part either. Main thread.
class X11SelectionReader {
public:
    // None when the display cannot be opened.
    static std::unique_ptr<X11SelectionReader> create(std::chrono::milliseconds timeout);
    ~X11SelectionReader();

    // The window that holds the clipboard now (0: nobody, the clipboard is empty).
    unsigned long owner();

    // Every format the owner gives, by MIME type (the text as "text/plain" in UTF-8) or X target name;
    // none when it refused the list of its formats or did not answer in time.
    std::optional<QList<QPair<QString, QByteArray>>> readAll();
    // Its text; none when it holds no text or did not give it.
    std::optional<QString> readText();

private:
    struct Impl;
    explicit X11SelectionReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace velmora::desktop
