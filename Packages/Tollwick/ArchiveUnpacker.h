#pragma once

#include <QString>

#include <stdexcept>

namespace velmora::tollwick {

class ArchiveRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UnpackLimits {
    QString topLevel = QStringLiteral("Velmora");
    qint64 maxBytes = qint64(2) * 1024 * 1024 * 1024; // unpacked, all files together
    qint64 maxEntries = 50000;
};

// Unpacks a tarball (plain, xz, gzip or bzip2) or a zip archive into the existing folder `destination`
// without any outside tool. Only directories, regular files and symbolic links that stay inside the top
// folder are written, all below one top folder named limits.topLevel; an absolute path, "..", a hard link, a
// device or other special file, a setuid or setgid bit, a second top folder, a path through a link, a
// repeated entry, or more bytes or entries than the limits refuse the whole archive with ArchiveRefused.
// Nothing is ever written outside `destination`; what was written before a refusal stays for the caller to
// remove.
void unpackArchive(const QString& archivePath, const QString& destination, const UnpackLimits& limits = {});

} // namespace velmora::tollwick
