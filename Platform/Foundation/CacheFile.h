#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace velmora::foundation {

// Reads a cache file whole without ever waiting on what lies at the path: only a regular file is
// read, never through a symbolic link, and only when it holds at most `maxBytes`. A pipe, a device
// or a link planted there is refused before it is opened (a pipe would block the reader until
// someone writes to it; a link could make the program read whatever it points to). nullopt when
// nothing is there (`problem` stays empty) or the file is refused or unreadable (`problem` then says
// why, in English, for the log). Any thread.
std::optional<QByteArray> readCacheFile(const QString& path, qint64 maxBytes, QString* problem = nullptr);

} // namespace velmora::foundation
