/*
 * Finds the folder the program is installed in, decides whether the program may update it, and
 * puts a new version in its place. The bundle file in that folder supplies the identity, and a
 * managed reason is set when updating is ruled out. An update is prepared in a staging folder
 * beside the installation and brought in by swapFolders, either in one exchange or by renames
 * covered by a journal. recoverAndPurge reads that journal to undo a half-finished swap, then
 * deletes staging folders, so it must not run while one is in use.
 */
#include "Packages/Tollwick/Installation.h"

#include "Packages/Tollwick/TollwickErrors.h"
#include "Platform/Foundation/FileSave.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::tollwick {

namespace {
// Judges the text alone, without looking at the disk. "bin/app" passes, "/bin/app" and
// "bin/../../app" do not; a name such as "a..b" passes, since only a whole piece equal to ".."
// counts.
bool insideRelative(const QString& path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    for (const QString& piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (piece == QLatin1String(".."))
            return false;
    return true;
}

QString systemError()
{
    return QString::fromLocal8Bit(strerror(errno));
}

// Swaps two existing paths in one atomic step, so there is no moment at which either name is
// missing. Returns 0, or -1 with the cause in errno, which swapFolders reads to choose between
// giving up and the journal.
int exchange(const QString& a, const QString& b)
{
    return int(::syscall(SYS_renameat2, AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD,
        QFile::encodeName(b).constData(), RENAME_EXCHANGE));
}

bool renamePath(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

void writeJournal(const QString& journal, const QString& installed, const QString& aside)
{
    nlohmann::json document;
    // recoverAndPurge compares this path with its own folder as plain text, so it has to be
    // spelled the way Installation spells it: absolute and cleaned.
    document["installed"] = installed.toStdString();
    document["aside"] = aside.toStdString();
    // Without a whole journal on disk the renames must not start: a crash between them would leave
    // no installation and nothing that says where it went.
    // Written as the update is installed, on the main thread, which quits right after the new version
    // starts: the program's end.
    if (const auto error = foundation::saveFileAtomically(
            journal, QByteArray::fromStdString(document.dump()), { .atProgramEnd = true }))
        throw std::runtime_error(
            QStringLiteral("cannot write the install journal: %1").arg(error->description()).toStdString());
}
} // namespace

// Gives nothing for a file that is missing, larger than 64 KiB, not a JSON object, or without an
// id or a usable executable path. A missing version is accepted and stays empty.
std::optional<BundleInfo> BundleInfo::read(const QString& folder)
{
    QFile file(folder + QLatin1Char('/') + QLatin1String(kFileName));
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!document.is_object())
        return std::nullopt;
    BundleInfo info;
    // A value of the wrong type counts as absent, so the checks below deal with both cases as an
    // empty string.
    auto text = [&](const char* key) {
        const auto it = document.find(key);
        return it != document.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                       : QString();
    };
    info.id = text("id");
    info.version = text("version");
    info.executable = text("executable");
    const auto updatable = document.find("updatable");
    // Only a JSON true allows updates; a missing key or the string "true" reads as false.
    info.updatable = updatable != document.end() && updatable->is_boolean() && updatable->get<bool>();
    info.signedBy = text("signedBy");
    if (info.id.isEmpty() || !insideRelative(info.executable))
        return std::nullopt;
    return info;
}

QByteArray BundleInfo::encode() const
{
    // The ordered variant keeps the keys in the order they are set here, where the plain one would
    // sort them.
    nlohmann::ordered_json document;
    document["id"] = id.toStdString();
    document["version"] = version.toStdString();
    document["executable"] = executable.toStdString();
    document["updatable"] = updatable;
    if (!signedBy.isEmpty())
        document["signedBy"] = signedBy.toStdString();
    return QByteArray::fromStdString(document.dump(2) + "\n");
}

std::optional<QString> Installation::releaseIdentity() const
{
    if (!m_bundle || m_bundle->signedBy.isEmpty())
        return std::nullopt;
    return m_bundle->signedBy;
}

Installation Installation::locateRunning(const QString& bundleId)
{
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    QDir dir = QFileInfo(executable).dir();
    // Looks in the executable's own folder and up to three above it. For /opt/app/bin/run, level 0
    // reads /opt/app/bin and level 1 reads /opt/app.
    for (int level = 0; level < 4 && !dir.isRoot(); ++level) {
        if (const auto info = BundleInfo::read(dir.path())) {
            // Both paths have their links resolved before they are compared. A bundle file that
            // names another program is passed over and the search goes on upwards.
            const QString named = QFileInfo(dir.filePath(info->executable)).canonicalFilePath();
            if (named == executable)
                return at(dir.path(), bundleId);
        }
        if (!dir.cdUp())
            break;
    }
    Installation installation;
    installation.m_folder = QFileInfo(executable).path();
    installation.m_managedReason
        = QStringLiteral("the program does not run from an installed application folder");
    installation.m_managedReasonKey = QStringLiteral("updater.managed.development");
    return installation;
}

Installation Installation::at(const QString& folder, const QString& bundleId)
{
    Installation installation;
    // Cleaning drops a trailing slash, which prefix() depends on: the parent of "/opt/app/" would
    // come out as "/opt/app" instead of "/opt".
    installation.m_folder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    installation.m_bundle = BundleInfo::read(installation.m_folder);
    // The first reason that applies is kept, and none is set when the program may update itself.
    // The parent folder must be writable as well, because the staging folder and the journal are
    // created there.
    if (!installation.m_bundle || installation.m_bundle->id != bundleId) {
        installation.m_managedReason = QStringLiteral("the folder carries no bundle.json of this program");
        installation.m_managedReasonKey = QStringLiteral("updater.managed.development");
    } else if (!installation.m_bundle->updatable) {
        installation.m_managedReason = QStringLiteral("the installation is marked as not updatable");
        installation.m_managedReasonKey = QStringLiteral("updater.managed.packaged");
    } else if (::access(QFile::encodeName(installation.m_folder).constData(), W_OK) != 0
        || ::access(QFile::encodeName(installation.prefix()).constData(), W_OK) != 0) {
        installation.m_managedReason = QStringLiteral("the installation folder is not writable");
        installation.m_managedReasonKey = QStringLiteral("updater.managed.readOnly");
    }
    return installation;
}

QString Installation::prefix() const
{
    return QFileInfo(m_folder).path();
}

// The fallback serves only when no bundle was read; a bundle's own version is used even if it is
// empty.
SemanticVersion Installation::version(const QString& fallback) const
{
    return SemanticVersion::parseLenient(m_bundle ? m_bundle->version : fallback);
}

QString Installation::journalPath() const
{
    return prefix() + QStringLiteral("/.velmora-update-journal.json");
}

QString Installation::createStaging() const
{
    // The staging folder shares the installation's parent because a rename cannot cross file
    // systems. mkdtemp overwrites the six X's in this buffer, which then holds the real name.
    QByteArray pattern
        = QFile::encodeName(prefix() + QLatin1Char('/') + stagingPattern() + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(pattern.data())) // mode 0700
        throw UpdaterError(UpdaterError::Kind::downloadFailed,
            QStringLiteral("cannot create a folder beside the installation: %1").arg(systemError()));
    return QFile::decodeName(pattern);
}

// The restore has to come before the purge: the folder set aside may lie in a staging folder or
// match its name pattern, and purging first would delete the old installation.
void Installation::recoverAndPurge() const
{
    const QString journal = journalPath();
    if (QFileInfo::exists(journal)) {
        QFile file(journal);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            try {
                const auto document
                    = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
                // A missing key or a value that isn't a string throws here, and the handler below
                // then leaves the folders as they are.
                const QString installed = QString::fromStdString(document.at("installed").get<std::string>());
                const QString aside = QString::fromStdString(document.at("aside").get<std::string>());
                // Interrupted between the two renames: the old folder goes back.
                if (installed == m_folder && !QFileInfo(installed).exists() && QFileInfo(aside).isDir())
                    renamePath(aside, installed);
            } catch (const std::exception&) {
            }
        }
        // The journal is kept as long as the installation folder is missing.
        if (QFileInfo(m_folder).isDir())
            QFile::remove(journal);
    }
    const QDir dir(prefix());
    // Links are left out and the owner is checked, so in a parent folder shared between users only
    // this user's real directories are deleted.
    for (const QFileInfo& entry : dir.entryInfoList({ stagingPattern() + QLatin1Char('*') },
             QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (entry.isDir() && entry.ownerId() == ::getuid())
            QDir(entry.filePath()).removeRecursively();
    }
}

// On success `newFolder` holds the old installation, whichever way the swap was done, and removing
// it is left to the caller. Failures are thrown as std::runtime_error.
void swapFolders(
    const QString& installed, const QString& newFolder, const QString& journal, const SwapOptions& options)
{
    // The callback runs before its step, so one that throws is handled like a failure of that step
    // and undoes what was done so far.
    auto step = [&](InstallStep s) {
        if (options.beforeStep)
            options.beforeStep(s);
    };
    if (!options.forceJournal) {
        step(InstallStep::Exchange);
        if (exchange(newFolder, installed) == 0)
            return;
        // These three codes mean that the kernel or the file system lacks the exchange. Any other
        // error, such as a denied permission, would hit the renames too, so it ends the swap with
        // nothing moved.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throw std::runtime_error(
                QStringLiteral("cannot swap the installation: %1").arg(systemError()).toStdString());
    }
    // The file system cannot exchange: rename the old folder aside and the new one in, with a
    // journal that lets the next start put the old one back after a crash in between.
    const QString aside = newFolder + QStringLiteral(".old");
    // With /opt/app installed and the new version in /opt/s/new, the renames go app to s/new.old,
    // s/new to app, and s/new.old to s/new. The journal is written outside the try block, so a
    // failure to write it leaves both folders untouched.
    writeJournal(journal, installed, aside);
    try {
        step(InstallStep::MoveAside);
        if (!renamePath(installed, aside))
            throw std::runtime_error(
                QStringLiteral("cannot move the installation aside: %1").arg(systemError()).toStdString());
        try {
            step(InstallStep::MoveIntoPlace);
            if (!renamePath(newFolder, installed))
                throw std::runtime_error(QStringLiteral("cannot move the new version into place: %1")
                                             .arg(systemError())
                                             .toStdString());
        } catch (...) {
            // Takes back the first rename, then passes the error to the outer handler, which
            // removes the journal.
            renamePath(aside, installed);
            throw;
        }
        // newFolder takes the old installation, as after an exchange.
        renamePath(aside, newFolder);
    } catch (...) {
        QFile::remove(journal);
        throw;
    }
    QFile::remove(journal);
}

} // namespace velmora::tollwick
